// Help texts of the `Client` and `EncryptedIndex` members and of `BackendTimeoutError`, shown by
// Python's help() and __doc__. Every example runs as written, given a `client`, an `index` and an
// `index_key` of the caller's (tests/python/test_docstring_examples.py runs them all).
#pragma once

namespace ombrix::python::docs {

// The text promises that nothing is retried and that the exception has two bases. It stays true
// only while the exception class is registered as a subclass of both ValueError and RuntimeError.
inline constexpr const char* kBackendTimeoutError =
    "Raised by every method that waits on a PostgreSQL or Redis server when the server did not answer within "
    "the connection's connect_timeout or read_timeout. The call ends at once, after that one wait: nothing is "
    "retried, and a write it was waiting for may or may not have taken effect (read it back or write it again). "
    "The next call opens the connection anew. A subclass of both ValueError and RuntimeError.";

// This shares the two-base promise of the timeout text. It tells callers to create or load the
// index again in the child process rather than reuse the inherited one.
inline constexpr const char* kInheritedConnectionError =
    "Raised at once by every method of a PostgreSQL- or Redis-backed index or client that a forked process "
    "inherited: the server connection belongs to the process that opened it. Create or load the index again in "
    "the child to get a connection of its own. A subclass of both ValueError and RuntimeError.";

// The raw string keeps its leading spaces and line breaks as part of the text. The example builds
// DBConfig and GPUConfig exactly as bound in config_bindings.cc, so the example must change if
// their keyword names do.
inline constexpr const char* kClientInit = R"(Initialize a new instance of Client.

            Parameters:
                api_key (str): API key for your OmbrixDB account.
                index_location (DBConfig): Configuration for index storage location.
                config_location (DBConfig): Configuration for index metadata storage.
                items_location (DBConfig): Configuration for item storage.
                cpu_threads (int, optional): Number of CPU threads to use (0 = all cores).
                gpu_config (GPUConfig, optional): Configuration for GPU operations.

            Raises:
                ValueError: If the Client could not be initialized. A negative cpu_threads is not refused;
                    backends and the GPU are first used when an index is created or loaded.

            Example:
                >>> api_key = "your-api-key"
                >>> index_location = DBConfig("memory")
                >>> config_location = DBConfig("redis", table_name="ombrix_config", connection_string="host:localhost,port:6379,db:0")
                >>> items_location = DBConfig("memory")
                >>> gpu_config = GPUConfig(upsert=False, train=False)
                >>> client = Client(api_key, index_location, config_location, items_location, cpu_threads=4, gpu_config=gpu_config)
            )";

// Lists ValueError for a failed retrieval and BackendTimeoutError for a server that does not
// answer.
inline constexpr const char* kClientListIndexes = R"(Returns a list of all encrypted index names accessible via the client.

            Returns:
                list[str]: A list of index names.

            Raises:
                ValueError: If the list of indexes could not be retrieved.
                BackendTimeoutError: If the server did not answer within the connection's connect_timeout or read_timeout.

            Example:
                >>> indexes = client.list_indexes()
                >>> for name in indexes:
                ...     print(name)
            )";

// The uniqueness rule differs by backend: the servers check their config location, while memory
// locations check only this client's own live indexes. The pq_bits limit of 8 is written out here,
// whereas the IndexIVFPQ error text takes its limit from kMaxPqBits.
inline constexpr const char* kClientCreateIndex = R"(Creates and returns a new encrypted index based on the provided configuration.

            Parameters:
                index_name (str): Name of the index to create (must be unique). PostgreSQL and Redis refuse a name
                    their config location holds; with memory locations, where each index lives in its own object,
                    the client refuses the name of an index it created that is neither deleted (delete_index) nor
                    garbage-collected (another client may hold a memory index of the same name, apart from it).
                index_key (bytes): 32-byte encryption key for the index, used to secure index data.
                index_config (IndexConfig, optional): Configuration for the index type (e.g., IndexIVF, IndexIVFPQ, IndexIVFFlat).
                    If not provided, uses IndexIVFFlat() whose dimension is taken from the first upsert() call.
                max_cache_size (int, optional): Maximum size for the local cache in MiB. Defaults to 0 (no cache).
                embedding_model (str, optional): Name of the SentenceTransformer model to use for text embeddings.
                    The index takes the model's dimension; an index_config naming another dimension is refused.
                metric (str, optional): Distance metric of the index: 'euclidean', 'cosine' or 'squared_euclidean'.
                    Overrides the metric of index_config. The default metric is 'euclidean'.

            Returns:
                EncryptedIndex: A pointer to the newly created index.

            Raises:
                ValueError: If the index name is not unique, if the configuration is invalid (its dimension differs
                    from the embedding model's, for one), if max_cache_size is negative, if index_key is not 32 bytes,
                    if logger is not a Logger, if the client has GPU operations in a build without CUDA, or if the
                    index could not be created. An IndexIVFPQ needs pq_dim of at least 1 dividing the dimension
                    (judged at the first upsert() when the dimension is taken from it) and pq_bits from 1 to 8.
                BackendTimeoutError: If the server did not answer within the connection's connect_timeout or read_timeout;
                    the name may stay taken, as by a creation stopped half-way, until delete_index() frees it.

            Examples:
                >>> # With an explicit configuration and a metric override
                >>> index = client.create_index("my_index", index_key, IndexIVFFlat(dimension=1024), metric="cosine")
                >>> # Without a configuration, with a metric
                >>> other = client.create_index("other_index", index_key, metric="squared_euclidean")
                >>> # Without a configuration or a metric
                >>> plain = client.create_index("plain_index", index_key)
            )";

// Errors are split by cause: ValueError covers names refused for a memory config location, and
// RuntimeError covers a missing name or a key that does not open the index. The second example
// shows that the freed name can be created again at once.
inline constexpr const char* kClientDeleteIndex = R"(Deletes a stored index without loading it, whatever state it is in.

            Frees a name that a creation or deletion stopped half-way (a process killed, a connection lost, or an earlier version of the library) left listed by list_indexes while load_index reports it deleted and create_index reports that it already exists.

            A live index is deleted as by EncryptedIndex.delete_index: its other users fail as on a deleted index.

            Only the index whose stored parameters the call read is removed, never one created after that; a creation of that index still under way fails, and the name is left free.

            With locations that mix memory and a server, the config location on the server, it frees the name of an index whose process has ended (which load_index refuses) and removes what the servers hold of it.

            Parameters:
                index_name (str): Name of the index to delete.
                index_key (bytes): 32-byte encryption key of the index; it must open the index's stored parameters.

            Raises:
                ValueError: For a memory config location, an empty name or another name the library refuses (a str
                    holding a lone surrogate among them).
                RuntimeError: If the index name does not exist, or the key does not open the index.
                BackendTimeoutError: If the server did not answer within the connection's connect_timeout or read_timeout;
                    the write it was waiting for may or may not have taken effect.
                KeyboardInterrupt: If Ctrl-C arrived during the call; a deletion that had begun removing the
                    index runs to its end first, else the index is left whole.

            Example:
                >>> client.delete_index("my_index", index_key)
                >>> index = client.create_index("my_index", index_key)
            )";

// Unlike deletion, memory locations are refused here with ValueError. A missing name or a failed
// decryption raises RuntimeError.
inline constexpr const char* kClientLoadIndex = R"(Loads an existing encrypted index and returns an instance of EncryptedIndex.

            Parameters:
                index_name (str): Name of the index to load.
                index_key (bytes): 32-byte encryption key for the index, used to secure index data.
                max_cache_size (int, optional): Maximum size for the local cache in MiB. Defaults to 0 (no cache).

            Returns:
                EncryptedIndex: A pointer to the loaded index.

            Raises:
                ValueError: If the arguments are invalid (an empty name, a key that is not 32 bytes, memory locations,
                    a negative max_cache_size), or if the client has GPU operations in a build without CUDA.
                RuntimeError: If the index name does not exist, if the index could not be loaded or decrypted, if a key
                    element is not an integer from 0 to 255, or if logger is not a Logger.
                BackendTimeoutError: If the server did not answer within the connection's connect_timeout or read_timeout.

            Example:
                >>> index = client.load_index("my_index", index_key)
            )";

// Names no error, since the call reads a setting of the client.
inline constexpr const char* kClientGetCpuThreads = R"(Returns the number of CPU threads configured for this client.

            Returns:
                int: The number of CPU threads.

            Example:
                >>> print(client.get_cpu_threads())
            )";

// Returns a single flag, while get_gpu_config reports each operation separately.
inline constexpr const char* kClientIsGpuEnabled = R"(Checks if GPU acceleration is enabled for this client.

            Returns:
                bool: True if GPU acceleration is enabled, False otherwise.

            Example:
                >>> print(client.is_gpu_enabled())
            )";

// The example reads the upsert, train and query properties bound on GPUConfig.
inline constexpr const char* kClientGetGpuConfig = R"(Returns the GPU operations configuration for this client.
            
            Returns:
                GPUConfig: The GPU operations configuration.

            Example:
                >>> gpu_config = client.get_gpu_config()
                >>> print(gpu_config.upsert, gpu_config.train, gpu_config.query)
            )";

// Because the state is read from storage, a training finished by another object or process counts.
// After delete_index the method returns False rather than raising.
inline constexpr const char* kIndexIsTrained = R"(Checks if the index has been trained.

            Reads the stored state, so a training by another index object or another process
            counts as soon as it has finished (the object takes up the trained quantizers then).

            Returns:
                bool: True if the index is trained, otherwise False (also after delete_index()).

            Raises:
                BackendTimeoutError: If the server did not answer within the connection's connect_timeout or read_timeout.
            )";

// A plain string with \n escapes, so its lines carry no leading indentation, unlike the raw-string
// texts.
inline constexpr const char* kIndexIndexName =
    "Get the name of the index.\n\nReturns:\n    str: The name of the index, or '' after delete_index().";

// The example type names are lowercase strings, in the form IndexTypeToString gives them.
inline constexpr const char* kIndexIndexType = R"(Gets the index type.

            Returns:
                str: The type of the index (e.g., 'ivf', 'ivfpq', or 'ivfflat').
            )";

// Lists the six keys of the returned dict. pq_dim and pq_bits apply only to PQ indexes.
inline constexpr const char* kIndexIndexConfig = R"(Gets the configuration of the index.

            Returns:
                dict: A dictionary containing the configuration of the index with the following keys:
                    - 'dimension': The dimensionality of the vectors.
                    - 'metric': The distance metric used (e.g., 'euclidean', 'cosine').
                    - 'index_type': The type of the index (e.g., 'ivf', 'ivfpq', 'ivfflat').
                    - 'n_lists': The number of inverted lists in the index.
                    - 'pq_dim': The PQ dimension (if applicable).
                    - 'pq_bits': The PQ bits (if applicable).
            )";

// States 1 as the value for an index that is not trained.
inline constexpr const char* kIndexNLists = R"(Gets the number of inverted lists (clusters) in the index.

            Returns:
                int: The number of inverted lists. Returns 1 for untrained indexes.
            )";

// Documents the dimension getter with a plain return description.
inline constexpr const char* kIndexDimension = R"(Gets the dimension of vectors in the index.

            Returns:
                int: The dimension of the vectors.
            )";

// Documents the metric getter, whose examples are the lowercase metric names.
inline constexpr const char* kIndexMetric = R"(Gets the distance metric used by the index.

            Returns:
                str: The distance metric (e.g., 'euclidean', 'cosine').
            )";

// Lists what still works after deletion: index_name and is_trained. Every other method raises
// ValueError, and a second delete_index also raises ValueError.
inline constexpr const char* kIndexDeleteIndex = R"(Deletes the current index and all its associated data.

            Warning:
                This action is irreversible. Proceed with caution.

            Afterwards index_name() returns '' and is_trained() False; every other method raises ValueError
            (not connected to any index).

            Raises:
                ValueError: If the index was already deleted.
                RuntimeError: If the index could not be deleted.
                BackendTimeoutError: If the server did not answer within the connection's connect_timeout or read_timeout;
                    the write it was waiting for may or may not have taken effect.
                KeyboardInterrupt: If Ctrl-C arrived during the call; a deletion that had begun removing the
                    index runs to its end first, else the index is left whole.

            Example:
                >>> index.delete_index()
            )";

// The count includes vectors of IDs upserted again and of items deleted since, so it can exceed
// the length of list_ids(). Training resets the count to the number of items it laid out.
inline constexpr const char* kIndexGetNumVectors = R"(Get the number of vectors stored in the index.

            Counts every vector upserted since the index was created or last trained, including those of IDs upserted again and of items deleted since; training sets it to the number of items it laid out. The training threshold counts the same way; list_ids() lists the items stored.

            Returns:
                int: The number of vectors upserted since the index was created or last trained.

            Raises:
                BackendTimeoutError: If the server did not answer within the connection's connect_timeout or read_timeout.
            )";

// Raises ValueError before the index is created or loaded, and on a failed retrieval.
inline constexpr const char* kIndexListIds = R"(Lists all item IDs currently stored in the index.

            Returns:
                list[str]: A list containing all item IDs in the index.

            Raises:
                ValueError: If the index was not created or loaded yet, or if an error occurs during retrieval.
                BackendTimeoutError: If the server did not answer within the connection's connect_timeout or read_timeout.

            Example:
                >>> ids = index.list_ids()
                >>> print(len(ids), ids[:10])
            )";

}  // namespace ombrix::python::docs
