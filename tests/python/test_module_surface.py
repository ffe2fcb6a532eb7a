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
}

PROPERTIES = {
    "IndexConfig": ["dimension", "metric", "index_type", "n_lists"],
    "IndexIVFPQ": ["n_lists"], "IndexIVF": ["n_lists"], "IndexIVFFlat": ["n_lists"],
    "GPUConfig": ["upsert", "train", "query", "all", "none"],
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
]


def member(path):
    target = core
    for name in path.split("."):
        target = getattr(target, name)
    return target


def own_members(cls):
    """Public names and the operators a class defines itself (constructors are checked apart)."""
    return {name for name in vars(cls) if not name.startswith("_")} | ({"__repr__", "__eq__"} & set(vars(cls)))


def test_set_working_dir_then_classes_in_registration_order():
    names = [name for name in vars(core) if not name.startswith("__")]
    assert names[0] == "set_working_dir"
    assert [name for name in names if name != "set_working_dir"] == CLASS_ORDER


@pytest.mark.parametrize("class_name", sorted(MEMBERS))
def test_each_class_registers_exactly_its_members(class_name):
    assert own_members(getattr(core, class_name)) == MEMBERS[class_name]


@pytest.mark.parametrize("class_name", sorted(PROPERTIES))
def test_properties_are_read_only(class_name):
    cls = getattr(core, class_name)
    instance = {"IndexConfig": core.IndexIVF(), "IndexIVFPQ": core.IndexIVFPQ(pq_dim=2, pq_bits=8)}.get(class_name)
    instance = instance or cls()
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


@pytest.mark.parametrize("class_name", ["IndexConfig", "Logger"])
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
                           "    pq_bits (int): Number of bits per quantizer (required).",
    "IndexIVFPQ.n_lists": "Get the number of lists in the IVFPQ index.\n\nReturns:\n    int: The number of coarse "
                          "clusters (lists) in the index.",
    "IndexIVFPQ.pq_dim": "Get the Product Quantization (PQ) dimension for the IVFPQ index.\n\nReturns:\n    int: The "
                         "dimensionality of PQ codes.",
    "IndexIVFPQ.pq_bits": "Get the number of bits per quantizer in the IVFPQ index.\n\nReturns:\n    int: The number "
                          "of bits per quantizer.",
    "IndexIVF": "Configuration for an IVF index, which uses inverted file lists for coarse clustering.",
    "IndexIVF.__init__": "Initialize the IVF index configuration.\n\nParameters:\n    dimension (int, optional): "
                         "Dimensionality of the vectors. If not provided,\n"
                         "                                will be auto-detected from the first upsert() call.",
    "IndexIVF.n_lists": "Get the number of lists in the IVF index.\n\nReturns:\n    int: The number of coarse clusters "
                        "(lists) in the index.",
    "IndexIVFFlat": "Configuration for an IVFFlat index, which uses flat quantization for coarse clustering.",
    "IndexIVFFlat.__init__": "Initialize the IVFFlat index configuration.\n\nParameters:\n    dimension (int, "
                             "optional): Dimensionality of the vectors. If not provided,\n"
                             "                                will be auto-detected from the first upsert() call.",
    "IndexIVFFlat.n_lists": "Get the number of lists in the IVFFlat index.\n\nReturns:\n    int: The number of coarse "
                            "clusters (lists) in the index.",
    "GPUConfig": "Configuration for GPU operations.",
    "GPUConfig.__init__": "Initialize the GPU operations configuration.\n\nArgs:\n    upsert (bool): Enable GPU for "
                          "upsert operations.\n    train (bool): Enable GPU for training operations.",
    "Logger.configure": "\n" + " " * 16 + "Configure the logger instance.\n\n" + " " * 16 + "Args:\n" + " " * 20 +
                        'level (str): Log level ("debug", "info", "warning", "error", "critical").\n' + " " * 20 +
                        "to_file (bool): Whether to write logs to a file.\n" + " " * 20 +
                        "file_path (str, optional): Path to the log file.\n" + " " * 12,
    "set_working_dir": "Sets the working directory for the OmbrixDB client.",
}

UNDOCUMENTED = ["DBConfig", "Logger", "DBConfig.__init__", "Logger.instance", "Logger.info", "Logger.debug",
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


@pytest.mark.parametrize("path", UNDOCUMENTED)
def test_members_without_docstring(path):
    assert documentation(member(path)) is None


def test_module_docstring():
    assert core.__doc__ == "Pybind11 bindings for OmbrixDB"
