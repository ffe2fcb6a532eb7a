// Help texts of the `EncryptedIndex` data methods (`get`, `train`, `upsert`, `delete`,
// `query_numpy`, `query`), attached where those methods are registered. Every example runs as
// written on an `index` of the dimension it uses (tests/python/test_docstring_examples.py).
#pragma once

namespace ombrix::python::docs {

// The summary sits on the R"( line, so there is no leading newline, and later lines carry twelve
// spaces that help() removes from every line but the first. Unknown IDs are dropped silently, so
// get(["a", "missing"]) returns one dict when only "a" is stored. Contents come back as bytes even
// when upserted as str. Items of trained IVF and IVF-PQ indexes carry an empty 'vector', so
// callers cannot recover raw vectors after training.
inline constexpr const char* kIndexGet = R"(Retrieves and decrypts items associated with the specified IDs.

            Parameters:
                ids (list[str]): IDs to retrieve.
                include (list[str], optional): Fields to return for each item: 'vector', 'contents' and/or 'metadata'.
                    Defaults to ['vector', 'contents', 'metadata']; None means the default.

            Returns:
                list[dict]: Decrypted items with requested fields. IDs will always be included in the returned items.
                    An ID that names no stored item is left out of the list, without an error.
                    'contents' are bytes, also for contents upserted as str (their UTF-8 bytes).
                    Trained IVF and IVF-PQ indexes keep no raw vectors: their items come back with 'vector' [].

            Raises:
                ValueError: If include names another field, or if the index was deleted.
                RuntimeError: If a stored record or its contents were damaged outside this library, or if the
                    backend failed.
                BackendTimeoutError: If the server did not answer within the connection's connect_timeout or read_timeout.

            Example:
                >>> items = index.get(["item_1", "item_2"], include=["contents"])
                >>> for item in items:
                ...     print(item["id"])
            )";

// Auto n_lists traced: 50,000 stored vectors give 50,000 / 1000 = 50, and bit_floor(50) = 32
// lists. The minimum of 10,000 vectors gives 10, then 8. The half-of-vectors cap counts as
// get_num_vectors() does, deleted items included, so 20,000 upserts with some later deleted still
// allow up to 10,000 lists. Argument checks run before anything is read, so max_iters=0 or
// tolerance=-1 fails without touching the backend. A timeout leaves the write's outcome unknown.
inline constexpr const char* kIndexTrain = R"(Builds the index using the specified training configuration.

            Prior to calling this, all queries will be conducted using encrypted exhaustive search.
            After, they will be conducted using encrypted ANN search.

            Parameters:
                n_lists (int, optional): Number of inverted lists for the index. Default is 0 (auto): the largest
                    power of two not above the number of stored items / 1000, bit_floor(rows / 1000).
                batch_size (int, optional): Size of each batch for training, at least 1. Default is 2048.
                max_iters (int, optional): Maximum iterations for training, at least 1. Default is 100.
                tolerance (float, optional): Convergence tolerance for training, a finite number of 0 or more.
                    Default is 1e-6.
                max_memory (int, optional): Maximum memory (MB) usage during training. Default is 0 (no limit).
                None for any of them means its default.

            Note:
                Training needs at least 10,000 stored vectors; with fewer it raises ValueError and changes nothing.
                Ctrl-C while the quantizers are computed stops the training within about a second: it raises
                KeyboardInterrupt and leaves the index as it was. Once the items are being laid out anew, the
                training runs to its end.

            Raises:
                ValueError: If there are not enough vector embeddings in the index, if n_lists is more than half of them
                    (both counted as get_num_vectors() counts them: every upsert since creation or the last
                    training, deleted items included),
                    if the product-quantization settings do not fit the dimension, or, before anything is read, if an
                    argument is outside what is stated above (a negative number, batch_size or max_iters 0, a
                    tolerance that is NaN, infinite or negative).
                RuntimeError: If an IVF or IVF-PQ index is trained again, if another process holds the training
                    lease, or if training failed in the backend.
                BackendTimeoutError: If the server did not answer within the connection's connect_timeout or read_timeout;
                    the write it was waiting for may or may not have taken effect.
                KeyboardInterrupt: If Ctrl-C stopped the training.

            Example:
                >>> index.train(batch_size=128, max_iters=10, tolerance=1e-4, max_memory=1024)
            )";

// Integer IDs are stored as base-10 text, so ID 5 and "5" name one item, later read with
// get(["5"]). bool is refused with TypeError even though Python's bool is an int subclass. Bound
// traced for dimension 3: 3.4e38 / (8 x 3) ≈ 1.4e37 is the largest squared norm allowed. A
// component of 1e39 becomes infinity in float32 and is refused. For a batch of 25,000, Ctrl-C
// during the second slice lets it finish, so 20,000 items stay and the last 5,000 are not stored.
inline constexpr const char* kIndexUpsert = R"(Adds or updates vector embeddings in the index.

            If an item already exists at the specified ID, it will be overwritten.

            This method can be called in one of two ways:
                1. With a list of dictionaries, each with an 'id', a 'vector' and optionally 'contents' and 'metadata'.
                   When the 'vector' is missing, the 'contents' are embedded with the index's embedding model.
                   'contents' given as str are stored as their UTF-8 bytes: get() returns them as bytes.
                2. With separate IDs and vectors arrays.

            Parameters:
                arg1: Either a list of dictionaries or a list/array of IDs. An ID is str or bytes (valid UTF-8, not
                    empty) or an integer (int or a NumPy integer, in a list, a dict or an integer array), which is
                    stored as its base-10 text: 5 and "5" name one item, and get() and delete() take "5".
                arg2 (optional): If arg1 is a list of IDs, this should be an array of vector embeddings.

            Raises:
                ValueError: If the vector dimensions are incompatible, if the index was not created or loaded,
                    if the numbers of vectors, IDs, contents or metadata do not match, if the arguments are not of
                    the kinds above, or if the vectors could not be upserted. Also, before anything is stored, if an
                    item dict has a key other than 'id', 'vector', 'contents' and 'metadata', or if a vector holds NaN
                    or an infinity (a float beyond float32's range, such as 1e39, turns into one) or is too large for
                    float32 distances (a squared norm above 3.4e38 / (8 x dimension)).
                TypeError: If an id is neither str, bytes nor an integer (a float, a bool, None, ...).
                BackendTimeoutError: If the server did not answer within the connection's connect_timeout or read_timeout;
                    the write it was waiting for may or may not have taken effect.
                KeyboardInterrupt: If Ctrl-C stopped the upsert. A batch is stored in slices of 10,000 items, each
                    whole before the next begins; Ctrl-C stops the call between two, within about a second. The
                    items of the slices stored stay (counted, listed and readable); the others are not stored.

            Example:
                >>> index.upsert([{"id": "item_1", "vector": [0.1, 0.2, 0.3], "metadata": {"color": "red"}}])
                >>> index.upsert(["item_2", "item_3"], np.random.rand(2, 3).astype(np.float32))
            )";

// Unlike get(), a delete that fails is RuntimeError, not ValueError. After a BackendTimeoutError
// the caller cannot tell from the error whether the items are already gone.
inline constexpr const char* kIndexDelete = R"(Deletes the specified encrypted items stored in the index.

            Removes all associated fields (vector, contents, metadata) for the given IDs.

            Warning:
                This action is irreversible. Proceed with caution.

            Parameters:
                ids (list[str]): IDs to delete.

            Raises:
                ValueError: If the index was deleted.
                RuntimeError: If the items could not be deleted.
                BackendTimeoutError: If the server did not answer within the connection's connect_timeout or read_timeout;
                    the write it was waiting for may or may not have taken effect.

            Example:
                >>> index.delete(["item_1", "item_2"])
            )";

// Only canonical integer text maps back to an int64. An item upserted as 17 or "17" returns 17,
// while "017", "+17" or "abc" returns -1, the same as an empty slot. That is why a hit whose ID is
// "-1" raises ValueError rather than being returned. np.random.rand yields float64, so the
// examples call astype(np.float32) to pass the C-contiguous float32 check. With batch=True and
// top_k=0 the result has shape (num_queries, 0). Greedy with n_probes=4 lets each query rank up to
// 4 extra lists already probed by others in the call.
inline constexpr const char* kIndexQueryNumpy = R"(Ultra high-performance query function for benchmarking that returns only integer IDs.
            
            It skips building Python dictionaries for the results. It returns the IDs of the nearest neighbors as a NumPy array of integers. Distances and metadata are not returned. The GIL is released for the entire query operation for maximum performance.

            Parameters:
                query_vectors (numpy.ndarray): Query vectors as a float32 array: 1D for batch=False, 2D for batch=True.
                top_k (int, optional): Number of nearest neighbors to return, from 0 to 10000 (0 gives no columns).
                    Defaults to 100 (also for None).
                n_probes (int, optional): Number of lists to probe, 0 or more. Defaults to 0 for auto-calculation
                    (also for None).
                greedy (bool, optional): On a trained index, lets each query of a call also rank up to n_probes more
                    lists: the nearest to it of those that the other queries of the call probe, whose items are
                    fetched anyway. It raises recall for calls of many queries at no extra fetching; a single query,
                    and an untrained index, are not affected. Defaults to False.
                batch (bool, optional): Set to True for multiple queries, False for single query. Defaults to False.

            Returns:
                numpy.ndarray: A 1D array of int64 IDs, or for batch=True a 2D array of shape (num_queries, top_k).
                    An ID is returned as an integer only when it is that integer's base-10 text ("17", "-5", "0"; not
                    " 17", "+17" or "017"); other IDs, and slots without a result, are set to -1.

            Raises:
                ValueError: If the query vectors have incompatible dimensions (the index has no dimension yet, the
                    vectors have another width, or query_vectors is not 1D with batch=False or not 2D with
                    batch=True), if they are empty, hold NaN or an infinity or are too large for float32 distances
                    (a squared norm above 3.4e38 / (8 x dimension)), if top_k is negative or above 10000, if n_probes
                    is negative, if the query failed, or if a result is an item whose ID is "-1", which could not be
                    told from no result; query() raises the same type for each mistake both can meet.
                TypeError: If query_vectors is not a C-contiguous float32 NumPy array.
                BackendTimeoutError: If the server did not answer within the connection's connect_timeout or read_timeout.

            Example:
                >>> ids = index.query_numpy(np.random.rand(128).astype(np.float32), top_k=10)
                >>> batch_ids = index.query_numpy(np.random.rand(5, 128).astype(np.float32), top_k=10, batch=True)
            )";

// Filters traced: {"a": {"$eq": 1}, "b": {"$eq": 2}} is joined by $and, so an item must meet both.
// {"$ne": 5} is false on an item lacking the field, while {"$nin": [5]} accepts it. An integer of
// 2^64 in a filter raises ValueError. Short results are padded to top_k: 3 stored items and
// top_k=5 give two slots with id '' and distance 0.0, told apart from exact matches only by id.
// include controls only 'metadata', and distances are always filled. A single row, 1D array or
// query_contents gives a flat list.
inline constexpr const char* kIndexQuery = R"(Retrieves the nearest neighbors for given query vectors.

            Parameters:
                query_vectors (array-like, optional): A 1D array or list for one query, or a 2D array or list of lists for several queries.
                query_contents (str, optional): Text contents to search if auto-embedding is enabled. Defaults to None.
                top_k (int, optional): Number of nearest neighbors to return, from 0 to 10000 (0 gives an empty list
                    per query). If None, defaults to 100.
                n_probes (int, optional): Number of lists to probe, 0 or more. Defaults to 0 for auto-calculation.
                filters (dict, optional): JSON-like dictionary specifying metadata filters. Defaults to {} (None: no filter).
                    Several fields, or several operators on one field, are joined with "$and":
                    {"$and": [{"a": {"$eq": 1}}, {"b": {"$eq": 2}}]}. "$ne" is false for an item without the field;
                    "$nin" accepts items without the field; {"$exists": True} does not match a field holding null.
                    Operands must be finite numbers (no NaN or infinity), and integers must lie between -2^63 and
                    2^64-1. A field whose key holds a dot ({"a.b": 7}) cannot be reached: "a.b" names the nested
                    path {"a": {"b": ...}}. See the README for how missing fields and object operands compare.
                include (list[str], optional): Whether to fill each hit's 'metadata': it is filled when include holds
                    'metadata', else {}. 'distance' may be named too; every hit holds its real distance whatever
                    include says. Defaults to ['distance', 'metadata'] (also for None).
                greedy (bool, optional): On a trained index, lets each query of a call also rank up to n_probes more
                    lists: the nearest to it of those that the other queries of the call probe, whose items are
                    fetched anyway. It raises recall for calls of many queries at no extra fetching; a single query,
                    and an untrained index, are not affected. Defaults to False.

            Returns:
                list[dict] or list[list[dict]]: top_k dictionaries per query, each with 'id', 'distance' and
                    'metadata' (slots past the stored items have the id '', the distance 0.0 and the metadata {}:
                    tell them by their id, since 0.0 is also the distance of an exact match). One query (a 1D array, a flat list of
                    numbers, one row in a 2D array or list of lists, or query_contents) gives a flat list of
                    dictionaries; several queries give a list of such lists.

            Raises:
                ValueError: If the query vectors have incompatible dimensions (the index has no dimension yet, the
                    vectors have another width, or an array has neither 1 nor 2 dimensions), if they are empty, hold
                    NaN or an infinity or are too large for float32 distances (a squared norm above
                    3.4e38 / (8 x dimension)), if top_k is negative or above 10000, if n_probes is negative, if the
                    filters are invalid (an integer outside -2^63 to 2^64-1 included), or if the query failed;
                    query_numpy() raises the same type for each mistake both can meet.
                TypeError: If query_vectors is neither a NumPy array of real numbers nor a list.
                BackendTimeoutError: If the server did not answer within the connection's connect_timeout or read_timeout.

            Note:
                Until the index is trained, queries are an encrypted exhaustive search. Use query_numpy() for benchmarking.

            Example:
                >>> results = index.query(query_vectors=[0.1, 0.2, 0.3], top_k=5)
                >>> results = index.query(query_vectors=[[0.1, 0.2, 0.3], [0.3, 0.2, 0.1]], top_k=5, filters={"color": {"$eq": "red"}})
            )";

}  // namespace ombrix::python::docs
