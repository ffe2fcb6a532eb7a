// Help texts of the module's configuration classes (`Logger.configure`, the `IndexConfig` family
// and `GPUConfig`), shown by Python's help() and __doc__.
#pragma once

namespace ombrix::python::docs {

// Module docstring; the text below it is the help of the working-directory setter.
inline constexpr const char* kModule = "Pybind11 bindings for OmbrixDB";
inline constexpr const char* kSetWorkingDir = "Sets the working directory for the OmbrixDB client.";

// Raw string, so the text starts with a newline and keeps its source indentation. help() strips
// the common indent through inspect's docstring cleaning, so the inner lines only need to stay
// indented evenly with each other. The four accepted levels and the ValueError for "debug" are
// promises to callers, so this text must change whenever the accepted level names change.
inline constexpr const char* kLoggerConfigure = R"(
                Configure the logger instance.

                Args:
                    level (str): Log level, one of the levels the logger writes: "info", "warning", "error" or "critical".
                        "debug" (or any other text) raises ValueError: Logger.debug messages are never written, at any level.
                    to_file (bool): Whether to write logs to a file.
                    file_path (str, optional): Path to the log file.
            )";

// Base-class summary. Each property it mentions gets its own text below, where the Returns section
// says what a Python caller receives.
inline constexpr const char* kIndexConfig =
    "Abstract base class for index configurations. This class provides the core properties of an "
    "index configuration, including dimension, distance metric and index type";
inline constexpr const char* kIndexConfigDimension =
    "Get the vector dimensionality.\n\nReturns:\n    int: The dimensionality of the vectors stored in the index.";
// Lists three metric names. They are the strings users will compare against, so a metric added to
// the index needs a mention here too.
inline constexpr const char* kIndexConfigMetric =
    "Get the distance metric used in the index.\n\nReturns:\n    string: The distance metric (euclidean, cosine, "
    "or squared_euclidean).";
inline constexpr const char* kIndexConfigIndexType =
    "Get the index type as a lowercase string.\n\nReturns:\n    str: The type of the index (e.g., 'ivf', 'ivfpq', "
    "'ivfflat').";
inline constexpr const char* kIndexConfigNLists =
    "Get the number of lists (coarse clusters) in the index.\n\nReturns:\n    int: The number of lists, relevant for "
    "certain index types (e.g., IVF, IVFPQ).";
// The pq_dim and pq_bits texts promise 0 where PQ does not apply, so callers may test for 0 rather
// than catch an error.
inline constexpr const char* kIndexConfigPqDim =
    "Get the Product Quantization (PQ) dimension, if applicable.\n\nReturns:\n    int: The PQ dimension, or 0 if not "
    "applicable.";
inline constexpr const char* kIndexConfigPqBits =
    "Get the number of bits per PQ code, if applicable.\n\nReturns:\n    int: The number of bits per PQ code, or 0 if "
    "not applicable.";
// Shown to Python users as the return of clone(), although it speaks of a unique pointer.
inline constexpr const char* kIndexConfigClone =
    "Clone this IndexConfig object.\n\nReturns:\n    IndexConfig: A unique pointer to a cloned IndexConfig object.";

inline constexpr const char* kIndexIVFPQ =
    "Configuration for an IVFPQ index, which uses Product Quantization for coarse clustering.";
// Per this text, validation happens at two moments. A negative value fails at construction, while
// the divisibility and bit-range checks wait for create_index. For example, dimension 128 with
// pq_dim 16 passes (128 / 16 = 8). pq_dim 12 or pq_bits 9 are accepted here and refused only at
// create_index.
inline constexpr const char* kIndexIVFPQInit =
    "Initialize the IVFPQ index configuration.\n\nParameters:\n    dimension (int, optional): Dimensionality of the "
    "vectors. If not provided,\n                                will be auto-detected from the first upsert() call.\n"
    "    pq_dim (int): Dimensionality of PQ codes (required).\n    pq_bits (int): Number of bits per quantizer "
    "(required).\n\nA negative dimension, pq_dim or pq_bits raises ValueError; create_index refuses a pq_dim that "
    "does not divide the dimension and pq_bits outside 1 to 8.";
inline constexpr const char* kIndexIVFPQNLists =
    "Get the number of lists in the IVFPQ index.\n\nReturns:\n    int: The number of coarse clusters (lists) in the "
    "index.";
inline constexpr const char* kIndexIVFPQPqDim =
    "Get the Product Quantization (PQ) dimension for the IVFPQ index.\n\nReturns:\n    int: The dimensionality of PQ "
    "codes.";
inline constexpr const char* kIndexIVFPQPqBits =
    "Get the number of bits per quantizer in the IVFPQ index.\n\nReturns:\n    int: The number of bits per "
    "quantizer.";

inline constexpr const char* kIndexIVF =
    "Configuration for an IVF index, which uses inverted file lists for coarse clustering.";
// With the dimension omitted, it is set by the first upsert(). Until then, query() and
// query_numpy() raise ValueError for an index with no dimension yet, as their texts say.
inline constexpr const char* kIndexIVFInit =
    "Initialize the IVF index configuration.\n\nParameters:\n    dimension (int, optional): Dimensionality of the "
    "vectors. If not provided,\n                                will be auto-detected from the first upsert() call.\n"
    "                                A negative one raises ValueError.";
inline constexpr const char* kIndexIVFNLists =
    "Get the number of lists in the IVF index.\n\nReturns:\n    int: The number of coarse clusters (lists) in the "
    "index.";

inline constexpr const char* kIndexIVFFlat =
    "Configuration for an IVFFlat index, which uses flat quantization for coarse clustering.";
// Same dimension rule as the IVF constructor text, including auto-detection on the first upsert()
// and ValueError for a negative value.
inline constexpr const char* kIndexIVFFlatInit =
    "Initialize the IVFFlat index configuration.\n\nParameters:\n    dimension (int, optional): Dimensionality of the "
    "vectors. If not provided,\n                                will be auto-detected from the first upsert() call.\n"
    "                                A negative one raises ValueError.";
inline constexpr const char* kIndexIVFFlatNLists =
    "Get the number of lists in the IVFFlat index.\n\nReturns:\n    int: The number of coarse clusters (lists) in the "
    "index.";

// The constructor takes only upsert and train, and query is False for every Python-built config.
// So all, which needs all three flags set, is False for any GPUConfig made in Python. none is True
// only for GPUConfig(upsert=False, train=False). The repr example fixes the field order: upsert,
// train, query.
inline constexpr const char* kGPUConfig =
    "Configuration for GPU operations: which operations of a client's indexes run on the GPU.\n\n"
    "Properties (read-only bools): upsert, train and query, one per operation; all (all three set) and none "
    "(none set). The constructor takes upsert and train only: query is False in every GPUConfig made in Python "
    "(GPU query work is reachable through the native interface only), and repr shows it beside the other two, "
    "e.g. GPUConfig(upsert=True, train=False, query=False). The CPU-only module refuses a client with upsert or "
    "train set when it creates or loads an index.";
// Pairs with the class text above: both state that the query flag cannot be set here, so the two
// must change together.
inline constexpr const char* kGPUConfigInit =
    "Initialize the GPU operations configuration.\n\nArgs:\n    upsert (bool): Enable GPU for upsert operations.\n"
    "    train (bool): Enable GPU for training operations.\n\nThere is no query argument: the query flag stays False.";

}  // namespace ombrix::python::docs
