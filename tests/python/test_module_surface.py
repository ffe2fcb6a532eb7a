"""The Python surface of ombrixdb_core: which classes and members it registers and in what order,
their arguments and defaults, properties, repr and equality, and their help texts."""

import pytest

from ombrix_testing import core_module, help_text, signature

core = core_module()

CLASS_ORDER = ["DBConfig", "Logger", "IndexConfig", "IndexIVFPQ", "IndexIVF", "IndexIVFFlat", "GPUConfig",
               "Client", "EncryptedIndex"]

MEMBERS = {
    "DBConfig": set(),
    "Logger": {"instance", "configure", "info", "debug", "warning", "error", "critical"},
    "IndexConfig": {"dimension", "metric", "index_type", "n_lists", "pq_dim", "pq_bits", "clone"},
    "IndexIVFPQ": {"n_lists", "pq_dim", "pq_bits"},
    "IndexIVF": {"n_lists"},
    "IndexIVFFlat": {"n_lists"},
    "GPUConfig": {"upsert", "train", "query", "all", "none", "__repr__", "__eq__"},
    "Client": {"list_indexes", "create_index", "load_index", "delete_index", "get_cpu_threads", "is_gpu_enabled",
               "get_gpu_config"},
    "EncryptedIndex": {"is_trained", "index_name", "index_type", "index_config", "n_lists", "dimension", "metric",
                       "delete_index", "get", "train", "upsert", "delete", "query_numpy", "query", "get_num_vectors",
                       "list_ids"},
}

PROPERTIES = {
    "IndexConfig": ["dimension", "metric", "index_type", "n_lists"],
    "IndexIVFPQ": ["n_lists"], "IndexIVF": ["n_lists"], "IndexIVFFlat": ["n_lists"],
    "GPUConfig": ["upsert", "train", "query", "all", "none"],
    "EncryptedIndex": ["n_lists", "dimension", "metric"],
}

SIGNATURES = [
    ("set_working_dir", ["arg0"]),
    ("DBConfig.__init__", ["location", "table_name=None", "connection_string=None"]),
    ("Logger.instance", []),
    ("Logger.configure", ["level", "to_file=False", "file_path=None"]),
    *((f"Logger.{name}", ["arg0"]) for name in ("info", "debug", "warning", "error", "critical")),
    ("IndexConfig.pq_dim", []), ("IndexConfig.pq_bits", []), ("IndexConfig.clone", []),
    ("IndexIVFPQ.__init__", ["dimension=None", "pq_dim", "pq_bits"]),
    ("IndexIVF.__init__", ["dimension=None"]),
    ("IndexIVFFlat.__init__", ["dimension=None"]),
    ("GPUConfig.__init__", ["upsert=False", "train=False"]),
    ("GPUConfig.__repr__", []),
    ("GPUConfig.__eq__", ["arg0"]),
    ("Client.__init__", ["api_key", "index_location", "config_location", "items_location", "cpu_threads=0",
                         "gpu_config=GPUConfig(upsert=False, train=False, query=False)"]),
    ("Client.create_index", ["index_name", "index_key", "index_config=None", "max_cache_size=0",
                             "embedding_model=None", "metric=None", "logger=None"]),
    ("Client.load_index", ["index_name", "index_key", "max_cache_size=0", "logger=None"]),
    ("Client.delete_index", ["index_name", "index_key", "logger=None"]),
    *((f"Client.{name}", []) for name in ("list_indexes", "get_cpu_threads", "is_gpu_enabled", "get_gpu_config")),
    *((f"EncryptedIndex.{name}", []) for name in ("is_trained", "index_name", "index_type", "index_config",
                                                  "delete_index", "get_num_vectors", "list_ids")),
    ("EncryptedIndex.delete", ["ids"]),
    ("EncryptedIndex.get", ["ids", "include=['vector', 'contents', 'metadata']"]),
    ("EncryptedIndex.train", ["n_lists=None", "batch_size=None", "max_iters=None", "tolerance=None",
                              "max_memory=None"]),
    ("EncryptedIndex.upsert", ["arg1", "arg2=None"]),
    ("EncryptedIndex.query_numpy", ["query_vectors", "top_k=100", "n_probes=0", "greedy=False", "batch=False"]),
    ("EncryptedIndex.query", ["query_vectors=None", "query_contents=None", "top_k=None", "n_probes=None",
                              "filters={}", "include=['distance', 'metadata']", "greedy=False"]),
]


def new_index():
    memory = core.DBConfig("memory")
    return core.Client("api-key", memory, memory, memory).create_index("surface", bytes(range(1, 33)))


def member(path):
    target = core
    for name in path.split("."):
        target = getattr(target, name)
    return target


def own_members(cls):
    """Public names and the operators a class defines itself (constructors are checked apart)."""
    return {name for name in vars(cls) if not name.startswith("_")} | ({"__repr__", "__eq__"} & set(vars(cls)))


def test_set_working_dir_then_the_backend_error_classes_then_classes_in_registration_order():
    names = [name for name in vars(core) if not name.startswith("__")]
    assert names[:3] == ["set_working_dir", "BackendTimeoutError", "InheritedConnectionError"]
    assert names[3:] == CLASS_ORDER


def test_the_backend_error_classes_are_both_value_errors_and_runtime_errors():
    """Callers that caught what each method raised for a timeout or a forked connection before
    still catch it."""
    for error, doc in [(core.BackendTimeoutError, "Raised by every method that waits on a PostgreSQL or Redis server "
                                                  "when the server did not answer within the connection's "
                                                  "connect_timeout or read_timeout."),
                       (core.InheritedConnectionError, "Raised at once by every method of a PostgreSQL- or "
                                                       "Redis-backed index or client that a forked process inherited")]:
        assert error.__bases__ == (ValueError, RuntimeError)
        assert error.__module__ == "ombrixdb_core"
        assert error.__doc__.startswith(doc)


MEMBER_ORDER = {
    "Client": ["list_indexes", "create_index", "load_index", "delete_index", "get_cpu_threads", "is_gpu_enabled",
               "get_gpu_config"],
    "EncryptedIndex": ["is_trained", "index_name", "index_type", "index_config", "n_lists", "dimension", "metric",
                       "delete_index", "get", "train", "upsert", "delete", "query_numpy", "query", "get_num_vectors",
                       "list_ids"],
}


@pytest.mark.parametrize("class_name", sorted(MEMBER_ORDER))
def test_members_are_registered_in_order(class_name):
    registered = [name for name in vars(getattr(core, class_name)) if not name.startswith("_")]
    assert registered == [name for name in MEMBER_ORDER[class_name] if name in registered]


@pytest.mark.parametrize("class_name", sorted(MEMBERS))
def test_each_class_registers_exactly_its_members(class_name):
    assert own_members(getattr(core, class_name)) == MEMBERS[class_name]


@pytest.mark.parametrize("class_name", sorted(PROPERTIES))
def test_properties_are_read_only(class_name):
    cls = getattr(core, class_name)
    instance = {"IndexConfig": core.IndexIVF, "IndexIVFPQ": lambda: core.IndexIVFPQ(pq_dim=2, pq_bits=8),
                "EncryptedIndex": new_index}.get(class_name, cls)()
    for name in PROPERTIES[class_name]:
        assert isinstance(vars(cls)[name], property)
        with pytest.raises(AttributeError):
            setattr(instance, name, 1)


@pytest.mark.parametrize("path,arguments", SIGNATURES, ids=[path for path, _ in SIGNATURES])
def test_arguments_and_defaults(path, arguments):
    assert signature(member(path)) == arguments


def test_subclasses_derive_from_index_config():
    for name in ("IndexIVFPQ", "IndexIVF", "IndexIVFFlat"):
        assert getattr(core, name).__bases__ == (core.IndexConfig,)


@pytest.mark.parametrize("class_name", ["IndexConfig", "Logger", "EncryptedIndex"])
def test_classes_without_python_constructor(class_name):
    with pytest.raises(TypeError):
        getattr(core, class_name)()


INDEX_CONFIG_VALUES = [
    (lambda: core.IndexIVFPQ(pq_dim=16, pq_bits=8).dimension, 0),
    (lambda: core.IndexIVFPQ(128, 16, 8).pq_dim(), 16),
    (lambda: core.IndexIVFPQ(128, 16, 8).pq_bits(), 8),
    (lambda: core.IndexIVFPQ(dimension=None, pq_dim=0, pq_bits=0).index_type, "ivfpq"),
    (lambda: core.IndexIVF().n_lists, 1),
    (lambda: core.IndexIVF().metric, "euclidean"),
    (lambda: core.IndexIVF().index_type, "ivf"),
    (lambda: core.IndexIVF().pq_dim(), 0),
    (lambda: core.IndexIVF(7).pq_bits(), 0),
    (lambda: core.IndexIVFFlat().index_type, "ivfflat"),
    (lambda: core.IndexIVFFlat(2**64 - 1).dimension, 2**64 - 1),
    (lambda: core.IndexIVFFlat(dimension=None).dimension, 0),
]


@pytest.mark.parametrize("expression,expected", INDEX_CONFIG_VALUES)
def test_index_config_values(expression, expected):
    assert expression() == expected


@pytest.mark.parametrize("original", [lambda: core.IndexIVFFlat(64), lambda: core.IndexIVF(3),
                                      lambda: core.IndexIVFPQ(32, 4, 6)])
def test_clone_is_a_new_object_of_the_same_class(original):
    config = original()
    copy = config.clone()
    assert type(copy) is type(config) and copy is not config
    assert (copy.dimension, copy.metric, copy.index_type, copy.n_lists, copy.pq_dim(), copy.pq_bits()) == \
        (config.dimension, config.metric, config.index_type, config.n_lists, config.pq_dim(), config.pq_bits())


GPU_CONFIGS = [
    ((), {}, "GPUConfig(upsert=False, train=False, query=False)", (False, False, False, False, True)),
    ((True,), {}, "GPUConfig(upsert=True, train=False, query=False)", (True, False, False, False, False)),
    ((), {"train": True}, "GPUConfig(upsert=False, train=True, query=False)", (False, True, False, False, False)),
    ((True, True), {}, "GPUConfig(upsert=True, train=True, query=False)", (True, True, False, False, False)),
]


@pytest.mark.parametrize("args,kwargs,text,flags", GPU_CONFIGS)
def test_gpu_config_bits_properties_and_repr(args, kwargs, text, flags):
    config = core.GPUConfig(*args, **kwargs)
    assert repr(config) == text
    assert (config.upsert, config.train, config.query, config.all, config.none) == flags
    assert all(type(flag) is bool for flag in (config.upsert, config.train, config.query, config.all, config.none))


def test_gpu_config_equality_and_hashing():
    assert core.GPUConfig(True, False) == core.GPUConfig(upsert=True)
    assert not core.GPUConfig(True, False) == core.GPUConfig(False, True)
    assert core.GPUConfig(True) != core.GPUConfig()
    with pytest.raises(TypeError):
        hash(core.GPUConfig())
    with pytest.raises(TypeError):
        core.GPUConfig() == 0


CONFIG_DOCSTRINGS = {
    "IndexConfig": "Abstract base class for index configurations. This class provides the core properties of an "
                   "index configuration, including dimension, distance metric and index type",
    "IndexConfig.dimension": "Get the vector dimensionality.\n\nReturns:\n    int: The dimensionality of the vectors "
                             "stored in the index.",
    "IndexConfig.metric": "Get the distance metric used in the index.\n\nReturns:\n    string: The distance metric "
                          "(euclidean, cosine, or squared_euclidean).",
    "IndexConfig.index_type": "Get the index type as a lowercase string.\n\nReturns:\n    str: The type of the index "
                              "(e.g., 'ivf', 'ivfpq', 'ivfflat').",
    "IndexConfig.n_lists": "Get the number of lists (coarse clusters) in the index.\n\nReturns:\n    int: The number "
                           "of lists, relevant for certain index types (e.g., IVF, IVFPQ).",
    "IndexConfig.pq_dim": "Get the Product Quantization (PQ) dimension, if applicable.\n\nReturns:\n    int: The PQ "
                          "dimension, or 0 if not applicable.",
    "IndexConfig.pq_bits": "Get the number of bits per PQ code, if applicable.\n\nReturns:\n    int: The number of "
                           "bits per PQ code, or 0 if not applicable.",
    "IndexConfig.clone": "Clone this IndexConfig object.\n\nReturns:\n    IndexConfig: A unique pointer to a cloned "
                         "IndexConfig object.",
    "IndexIVFPQ": "Configuration for an IVFPQ index, which uses Product Quantization for coarse clustering.",
    "IndexIVFPQ.__init__": "Initialize the IVFPQ index configuration.\n\nParameters:\n    dimension (int, optional): "
                           "Dimensionality of the vectors. If not provided,\n"
                           "                                will be auto-detected from the first upsert() call.\n"
                           "    pq_dim (int): Dimensionality of PQ codes (required).\n"
                           "    pq_bits (int): Number of bits per quantizer (required).\n\n"
                           "A negative dimension, pq_dim or pq_bits raises ValueError; create_index refuses a pq_dim "
                           "that does not divide the dimension and pq_bits outside 1 to 8.",
    "IndexIVFPQ.n_lists": "Get the number of lists in the IVFPQ index.\n\nReturns:\n    int: The number of coarse "
                          "clusters (lists) in the index.",
    "IndexIVFPQ.pq_dim": "Get the Product Quantization (PQ) dimension for the IVFPQ index.\n\nReturns:\n    int: The "
                         "dimensionality of PQ codes.",
    "IndexIVFPQ.pq_bits": "Get the number of bits per quantizer in the IVFPQ index.\n\nReturns:\n    int: The number "
                          "of bits per quantizer.",
    "IndexIVF": "Configuration for an IVF index, which uses inverted file lists for coarse clustering.",
    "IndexIVF.__init__": "Initialize the IVF index configuration.\n\nParameters:\n    dimension (int, optional): "
                         "Dimensionality of the vectors. If not provided,\n"
                         "                                will be auto-detected from the first upsert() call.\n"
                         "                                A negative one raises ValueError.",
    "IndexIVF.n_lists": "Get the number of lists in the IVF index.\n\nReturns:\n    int: The number of coarse clusters "
                        "(lists) in the index.",
    "IndexIVFFlat": "Configuration for an IVFFlat index, which uses flat quantization for coarse clustering.",
    "IndexIVFFlat.__init__": "Initialize the IVFFlat index configuration.\n\nParameters:\n    dimension (int, "
                             "optional): Dimensionality of the vectors. If not provided,\n"
                             "                                will be auto-detected from the first upsert() call.\n"
                             "                                A negative one raises ValueError.",
    "IndexIVFFlat.n_lists": "Get the number of lists in the IVFFlat index.\n\nReturns:\n    int: The number of coarse "
                            "clusters (lists) in the index.",
    "GPUConfig": "Configuration for GPU operations: which operations of a client's indexes run on the GPU.\n\n"
                 "Properties (read-only bools): upsert, train and query, one per operation; all (all three set) and "
                 "none (none set). The constructor takes upsert and train only: query is False in every GPUConfig "
                 "made in Python (GPU query work is reachable through the native interface only), and repr shows "
                 "it beside the other two, e.g. GPUConfig(upsert=True, train=False, query=False). The CPU-only "
                 "module refuses a client with upsert or train set when it creates or loads an index.",
    "GPUConfig.__init__": "Initialize the GPU operations configuration.\n\nArgs:\n    upsert (bool): Enable GPU for "
                          "upsert operations.\n    train (bool): Enable GPU for training operations.\n\n"
                          "There is no query argument: the query flag stays False.",
    "Logger.configure": "\n" + " " * 16 + "Configure the logger instance.\n\n" + " " * 16 + "Args:\n" + " " * 20 +
                        'level (str): Log level, one of the levels the logger writes: "info", "warning", "error" or '
                        '"critical".\n' + " " * 24 + '"debug" (or any other text) raises ValueError: Logger.debug '
                        'messages are never written, at any level.\n' + " " * 20 +
                        "to_file (bool): Whether to write logs to a file.\n" + " " * 20 +
                        "file_path (str, optional): Path to the log file.\n" + " " * 12,
    "set_working_dir": "Sets the working directory for the OmbrixDB client.",
}


CLIENT_DOCSTRINGS = {
    "Client.list_indexes": "Returns a list of all encrypted index names accessible via the client.\n\n            "
                           "Returns:\n                list[str]: A list of index names.\n\n            Raises:\n"
                           "                ValueError: If the list of indexes could not be retrieved.\n"
                           "                BackendTimeoutError: If the server did not answer within the connection's "
                           "connect_timeout or read_timeout.\n\n"
                           "            Example:\n                >>> indexes = client.list_indexes()\n"
                           "                >>> for name in indexes:\n                ...     print(name)\n            ",
    "EncryptedIndex.is_trained": "Checks if the index has been trained.\n\n            Reads the stored state, so a "
                                 "training by another index object or another process\n            counts as soon "
                                 "as it has finished (the object takes up the trained quantizers then).\n\n"
                                 "            Returns:\n                bool: "
                                 "True if the index is trained, otherwise False (also after delete_index()).\n\n"
                                 "            Raises:\n                BackendTimeoutError: If the server did not answer within the "
                                 "connection's connect_timeout or read_timeout.\n            ",
    "EncryptedIndex.index_name": "Get the name of the index.\n\nReturns:\n    str: The name of the index, or '' "
                                 "after delete_index().",
    "EncryptedIndex.index_type": "Gets the index type.\n\n            Returns:\n                str: The type of the "
                                 "index (e.g., 'ivf', 'ivfpq', or 'ivfflat').\n            ",
    "EncryptedIndex.index_config": "Gets the configuration of the index.\n\n            Returns:\n                dict: "
                                   "A dictionary containing the configuration of the index with the following keys:\n"
                                   "                    - 'dimension': The dimensionality of the vectors.\n"
                                   "                    - 'metric': The distance metric used (e.g., 'euclidean', "
                                   "'cosine').\n                    - 'index_type': The type of the index (e.g., "
                                   "'ivf', 'ivfpq', 'ivfflat').\n                    - 'n_lists': The number of "
                                   "inverted lists in the index.\n                    - 'pq_dim': The PQ dimension "
                                   "(if applicable).\n                    - 'pq_bits': The PQ bits (if applicable)."
                                   "\n            ",
    "EncryptedIndex.n_lists": "Gets the number of inverted lists (clusters) in the index.\n\n            Returns:\n"
                              "                int: The number of inverted lists. Returns 1 for untrained indexes.\n"
                              "            ",
    "EncryptedIndex.dimension": "Gets the dimension of vectors in the index.\n\n            Returns:\n"
                                "                int: The dimension of the vectors.\n            ",
    "EncryptedIndex.metric": "Gets the distance metric used by the index.\n\n            Returns:\n                "
                             "str: The distance metric (e.g., 'euclidean', 'cosine').\n            ",
    "EncryptedIndex.delete_index": "Deletes the current index and all its associated data.\n\n            Warning:\n"
                                   "                This action is irreversible. Proceed with caution.\n\n"
                                   "            Afterwards index_name() returns '' and is_trained() False; every "
                                   "other method raises ValueError\n            (not connected to any index).\n\n"
                                   "            Raises:\n                ValueError: If the index was already "
                                   "deleted.\n                RuntimeError: If the index could not be deleted.\n"
                                   "                BackendTimeoutError: If the server did not answer within the "
                                   "connection's connect_timeout or read_timeout;\n                    the write it "
                                   "was waiting for may or may not have taken effect.\n"
                                   "                KeyboardInterrupt: If Ctrl-C arrived during the call; a deletion "
                                   "that had begun removing the\n                    index runs to its end first, "
                                   "else the index is left whole.\n\n"
                                   "            Example:\n                >>> index.delete_index()\n"
                                   "            ",
}

# Long help texts: the first line, and the lines that matter in their sections, in order.
TIMEOUT_RAISED = "BackendTimeoutError: If the server did not answer within the connection's connect_timeout or read_timeout"
LONG_DOCSTRINGS = {
    "Client.__init__": ("Initialize a new instance of Client.", [
        ("Parameters:", "api_key (str): API key for your OmbrixDB account.",
         "index_location (DBConfig): Configuration for index storage location.",
         "config_location (DBConfig): Configuration for index metadata storage.",
         "items_location (DBConfig): Configuration for item storage.",
         "cpu_threads (int, optional): Number of CPU threads to use (0 = all cores).",
         "gpu_config (GPUConfig, optional): Configuration for GPU operations."),
        ("Raises:", "ValueError: If the Client could not be initialized. A negative cpu_threads is not refused;",
         "    backends and the GPU are first used when an index is created or loaded."),
        ("Example:", ">>> config_location = DBConfig(\"redis\", table_name=\"ombrix_config\", "
                     "connection_string=\"host:localhost,port:6379,db:0\")",
         ">>> items_location = DBConfig(\"memory\")",
         ">>> gpu_config = GPUConfig(upsert=False, train=False)",
         ">>> client = Client(api_key, index_location, config_location, items_location, cpu_threads=4, "
         "gpu_config=gpu_config)")]),
    "Client.create_index": ("Creates and returns a new encrypted index based on the provided configuration.", [
        ("Parameters:", "index_name (str): Name of the index to create (must be unique). PostgreSQL and Redis refuse "
                        "a name",
         "index_key (bytes): 32-byte encryption key for the index, used to secure index data.",
         "index_config (IndexConfig, optional): Configuration for the index type (e.g., IndexIVF, IndexIVFPQ, "
         "IndexIVFFlat).", "    If not provided, uses IndexIVFFlat() whose dimension is taken from the first upsert() call.",
         "max_cache_size (int, optional): Maximum size for the local cache in MiB. Defaults to 0 (no cache).",
         "embedding_model (str, optional): Name of the SentenceTransformer model to use for text embeddings."),
        ("Returns:", "EncryptedIndex: A pointer to the newly created index."),
        ("Raises:", TIMEOUT_RAISED + ";"), ("Examples:",)]),
    "Client.load_index": ("Loads an existing encrypted index and returns an instance of EncryptedIndex.", [
        ("Parameters:", "index_name (str): Name of the index to load."),
        ("Returns:", "EncryptedIndex: A pointer to the loaded index."),
        ("Raises:", "ValueError: If the arguments are invalid (an empty name, a key that is not 32 bytes, memory "
                    "locations,",
         "RuntimeError: If the index name does not exist, if the index could not be loaded or decrypted, if a key",
         TIMEOUT_RAISED + "."),
        ("Example:", ">>> index = client.load_index(\"my_index\", index_key)")]),
    "Client.delete_index": ("Deletes a stored index without loading it, whatever state it is in.", [
        ("Frees a name that a creation or deletion stopped half-way (a process killed, a connection lost, or an "
         "earlier version of the library) left listed by list_indexes while load_index reports it deleted and "
         "create_index reports that it already exists.",),
        ("A live index is deleted as by EncryptedIndex.delete_index: its other users fail as on a deleted index.",),
        ("Only the index whose stored parameters the call read is removed, never one created after that; a creation "
         "of that index still under way fails, and the name is left free.",),
        ("With locations that mix memory and a server, the config location on the server, it frees the name of an "
         "index whose process has ended (which load_index refuses) and removes what the servers hold of it.",),
        ("Parameters:", "index_name (str): Name of the index to delete."),
        ("Raises:", "ValueError: For a memory config location, an empty name or another name the library refuses "
                    "(a str",
         "RuntimeError: If the index name does not exist, or the key does not open the index.",
         TIMEOUT_RAISED + ";"),
        ("Example:", '>>> client.delete_index("my_index", index_key)')]),
    "Client.get_cpu_threads": ("Returns the number of CPU threads configured for this client.", [
        ("Returns:", "int: The number of CPU threads."), ("Example:",)]),
    "Client.is_gpu_enabled": ("Checks if GPU acceleration is enabled for this client.", [
        ("Returns:", "bool: True if GPU acceleration is enabled, False otherwise."), ("Example:",)]),
    "Client.get_gpu_config": ("Returns the GPU operations configuration for this client.", [
        ("Returns:", "GPUConfig: The GPU operations configuration."), ("Example:",)]),
    "EncryptedIndex.delete": ("Deletes the specified encrypted items stored in the index.", [
        ("Removes all associated fields (vector, contents, metadata) for the given IDs.",),
        ("Warning:", "This action is irreversible. Proceed with caution."),
        ("Parameters:", "ids (list[str]): IDs to delete."),
        ("Raises:", "ValueError: If the index was deleted.", "RuntimeError: If the items could not be deleted.",
         TIMEOUT_RAISED + ";"),
        ("Example:",)]),
    "EncryptedIndex.get": ("Retrieves and decrypts items associated with the specified IDs.", [
        ("Parameters:", "ids (list[str]): IDs to retrieve."),
        ("Returns:", "list[dict]: Decrypted items with requested fields. IDs will always be included in the returned "
                     "items."),
        ("Raises:", "ValueError: If include names another field, or if the index was deleted.",
         "RuntimeError: If a stored record or its contents were damaged outside this library, or if the",
         TIMEOUT_RAISED + "."),
        ("Example:",)]),
    "EncryptedIndex.upsert": ("Adds or updates vector embeddings in the index.", [
        ("If an item already exists at the specified ID, it will be overwritten.",),
        ("This method can be called in one of two ways:",),
        ("Parameters:", "arg1: Either a list of dictionaries or a list/array of IDs. An ID is str or bytes (valid "
                        "UTF-8, not"),
        ("Raises:", TIMEOUT_RAISED + ";"), ("Example:",)]),
    "EncryptedIndex.query": ("Retrieves the nearest neighbors for given query vectors.", [
        ("Parameters:", "greedy (bool, optional): On a trained index, lets each query of a call also rank up to "
                        "n_probes more"),
        ("Returns:",), ("Raises:", TIMEOUT_RAISED + "."), ("Note:",), ("Example:",)]),
    # What it counts, since that is not the number of items stored.
    "EncryptedIndex.get_num_vectors": ("Get the number of vectors stored in the index.", [
        ("Counts every vector upserted since the index was created or last trained, including those of IDs upserted "
         "again and of items deleted since; training sets it to the number of items it laid out. The training "
         "threshold counts the same way; list_ids() lists the items stored.",),
        ("Returns:", "int: The number of vectors upserted since the index was created or last trained."),
        ("Raises:", TIMEOUT_RAISED + ".")]),
    "EncryptedIndex.list_ids": ("Lists all item IDs currently stored in the index.", [
        ("Returns:", "list[str]: A list containing all item IDs in the index."),
        ("Raises:", "ValueError: If the index was not created or loaded yet, or if an error occurs during "
                    "retrieval.", TIMEOUT_RAISED + "."),
        ("Example:",)]),
}


UNDOCUMENTED = ["DBConfig", "Logger", "Client", "EncryptedIndex", "DBConfig.__init__", "Logger.instance", "Logger.info", "Logger.debug",
                "Logger.warning", "Logger.error", "Logger.critical", "GPUConfig.upsert", "GPUConfig.train",
                "GPUConfig.query", "GPUConfig.all", "GPUConfig.none", "GPUConfig.__repr__", "GPUConfig.__eq__"]


def documentation(target):
    """The help text of a class or property as it stands, of a function without its signature line."""
    if isinstance(target, (type, property)):
        return target.__doc__ or None
    return help_text(target)


@pytest.mark.parametrize("path", sorted(CONFIG_DOCSTRINGS))
def test_docstrings(path):
    assert documentation(member(path)) == CONFIG_DOCSTRINGS[path]


@pytest.mark.parametrize("path", sorted(CLIENT_DOCSTRINGS))
def test_client_and_index_docstrings(path):
    assert documentation(member(path)) == CLIENT_DOCSTRINGS[path]


@pytest.mark.parametrize("path", sorted(LONG_DOCSTRINGS))
def test_long_docstrings_by_first_line_and_sections(path):
    first_line, sections = LONG_DOCSTRINGS[path]
    text = documentation(member(path))
    lines = text.split("\n")
    # Only get_gpu_config follows its first line by a line of 12 spaces.
    assert lines[0] == first_line and lines[1] == (" " * 12 if path == "Client.get_gpu_config" else "")
    assert text.endswith("\n" + " " * 12)
    headings = [number for number, line in enumerate(lines) if line[:12] == " " * 12 and line[12:13] not in ("", " ")]
    assert [lines[number][12:] for number in headings] == [heading for heading, *_ in sections]
    assert all(lines[number - 1].strip() == "" for number in headings)
    position = 0
    for heading, *quoted in sections:
        position = text.index("\n" + " " * 12 + heading + "\n", position)
        for line in quoted:
            position = text.index("\n" + " " * 16 + line + "\n", position)


@pytest.mark.parametrize("path", UNDOCUMENTED)
def test_members_without_docstring(path):
    assert documentation(member(path)) is None


def test_module_docstring():
    assert core.__doc__ == "Pybind11 bindings for OmbrixDB"
