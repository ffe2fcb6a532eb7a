// `EncryptedIndex.query` and `EncryptedIndex.query_numpy`: build the query matrix (from arrays,
// nested lists or a text embedded by the index's model) with the interpreter lock held, run the
// native query without it, and convert the results.
#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <pybind11/stl.h>

#include "python/array_conversion.h"
#include "python/embedding_bridge.h"
#include "python/error_mapping.h"
#include "python/index_data_methods.h"
#include "python/module_state.h"
#include "python/plain_json.h"
#include "python/python_input.h"

namespace py = pybind11;

namespace ombrix::python {

namespace {

constexpr uint64_t kDefaultTopK = 100;

struct QueryMatrix {
  Array2D<float> rows;
  bool single = false;  // the input was one query: the result is one list
};

// The top_k asked for (100 when not given), refused before anything is allocated for the results:
// both methods make room for top_k results per query (query fills every slot with a dict).
uint64_t TopK(const std::optional<Count>& given) {
  const uint64_t top_k = CountOr(given, kDefaultTopK, "top_k", "from 0 to " + std::to_string(kMaxTopK));
  if (top_k > kMaxTopK) {
    throw py::value_error("top_k must be at most " + std::to_string(kMaxTopK) + "; got " + std::to_string(top_k) +
                          ".");
  }
  return top_k;
}

uint64_t Probes(const std::optional<Count>& given) {
  return CountOr(given, 0, "n_probes", "0 (chosen from the index) or more");
}

QueryMatrix FromContents(IndexHandle& handle, const py::object& query_contents) {
  const std::string model_name = RuntimeErrorsAsValueError([&handle] { return EmbeddingModelName(handle); });
  if (model_name.empty()) {
    throw py::value_error(
        "Index was not set up for automatic embedding generation. Provide `vector` explicitly or create a new "
        "index with an embedding model.");
  }
  std::vector<float> vector;
  try {
    py::gil_scoped_acquire gil;
    py::object model = LoadEmbeddingModel(model_name);
    if (!py::isinstance<py::str>(query_contents)) {
      throw py::value_error("'query_contents' must be of type `str` for auto-embedding.");
    }
    vector = FloatRow(model.attr("encode")(query_contents), "The embedding of query_contents");
  } catch (py::error_already_set& e) {
    if (IsInterruption(e)) throw;
    throw std::runtime_error(std::string("Failed to encode query_contents: ") + e.what());
  }
  return {NestedListToArray2D({vector}), true};
}

// A list of numbers is one query; a list of rows is one query per row. The list is read from a
// tuple copy, so that conversions of its elements cannot change what is being read.
QueryMatrix FromList(const py::handle& query_vectors) {
  const py::tuple elements = SequenceSnapshot(query_vectors, "query_vectors");
  const bool flat = !elements.empty() && !py::isinstance<py::iterable>(elements[0]);
  if (flat) return {NestedListToArray2D({FloatRow(elements, "query_vectors")}), true};
  std::vector<std::vector<float>> rows;
  rows.reserve(elements.size());
  for (size_t r = 0; r < elements.size(); ++r) {
    rows.push_back(FloatRow(elements[r], "Row " + std::to_string(r) + " of query_vectors"));
  }
  const bool single = rows.size() == 1 && !rows[0].empty();
  return {NestedListToArray2D(rows), single};
}

// A NumPy array of real numbers of any dtype is read as float32 (converted when it is not that
// already), as FAISS's Python API does.
QueryMatrix FromVectors(const py::object& query_vectors) {
  if (py::isinstance<py::array>(query_vectors)) {
    const auto given = py::reinterpret_borrow<py::array>(query_vectors);
    const char kind = given.dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u') {
      throw py::type_error("query_vectors must be an array of real numbers (float32), not of dtype " +
                           py::str(given.dtype()).cast<std::string>() + ".");
    }
    // Of the right kind but the wrong shape: the same ValueError as query_numpy gives.
    if (given.ndim() != 1 && given.ndim() != 2) {
      throw py::value_error("query_vectors must be a 1D or 2D NumPy array, not one of " + std::to_string(given.ndim()) +
                           " dimensions.");
    }
    const py::array array = py::isinstance<py::array_t<float>>(given) ? given : py::array_t<float>::ensure(given);
    if (!array) throw py::error_already_set();
    if (array.ndim() == 1) return {NumpyToArray2D(array, true), true};
    return {NumpyToArray2D(array, false), array.shape(0) == 1};
  }
  if (py::isinstance<py::list>(query_vectors)) return FromList(query_vectors);
  throw py::type_error("query_vectors must be a 1D or 2D NumPy array or List[List[float]], not " +
                       std::string(Py_TYPE(query_vectors.ptr())->tp_name) + ".");
}

// The filters as strict JSON: NaN and infinity, which json.dumps would write as words no JSON
// reader takes, are refused in the filters' own terms.
// Whether json.dumps, which refused the filters as strict JSON, takes them once NaN and infinity are
// allowed: then those were what it refused.
bool SerializesWithNonFiniteNumbers(const py::dict& filters) {
  try {
    JsonDumps()(filters);
    return true;
  } catch (py::error_already_set& e) {
    if (IsInterruption(e)) throw;
    return false;
  }
}

std::string FilterText(const std::optional<py::dict>& filters) {
  if (!filters || filters->empty()) return std::string();
  if (std::optional<std::string> plain = PlainJsonText(*filters)) return std::move(*plain);
  try {
    return py::cast<std::string>(JsonDumps()(*filters, py::arg("allow_nan") = false));
  } catch (py::error_already_set& e) {
    if (IsInterruption(e)) throw;
    if (SerializesWithNonFiniteNumbers(*filters)) {
      throw py::value_error("Invalid filters: filter operands must be finite numbers, not NaN or infinity.");
    }
    throw py::value_error(std::string("Failed to serialize filters to JSON: ") + PythonErrorText(e));
  } catch (const std::exception& e) {
    throw py::value_error(std::string("Failed to serialize filters to JSON: ") + e.what());
  }
}

// The JSON library reports filters that it cannot evaluate with its own tagged texts, such as
// "[json.exception.type_error.302] type must be string, but is number"; they are told in words
// about the filters instead.
std::string FilterProblem(const std::string& text, size_t tag) {
  const size_t detail_start = text.find("] ", tag);
  const std::string detail = detail_start == std::string::npos ? text.substr(tag) : text.substr(detail_start + 2);
  const std::string_view tagged = std::string_view(text).substr(tag);
  if (tagged.starts_with("[json.exception.invalid_iterator.207]")) {
    return "Invalid filters: every condition inside \"$and\", \"$or\", \"$nor\" or \"$not\" must be an object.";
  }
  if (tagged.starts_with("[json.exception.type_error.302]")) {
    return "Invalid filters: an operator was given an operand of the wrong type (" + detail + ").";
  }
  return "The filters could not be evaluated: " + detail;
}

template <typename Work>
auto FilterErrorsInWords(Work&& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    const std::string text = e.what();
    const size_t tag = text.find("[json.exception.");
    if (tag == std::string::npos) throw;
    throw py::value_error(FilterProblem(text, tag));
  }
}

std::vector<ResultFields> ResultFieldsOf(const std::optional<std::vector<std::string>>& given) {
  const std::vector<std::string> include = given.value_or(std::vector<std::string>{"distance", "metadata"});
  for (const std::string& name : include) {
    if (name != "metadata" && name != "distance") {
      throw py::value_error("include may hold \"metadata\" and \"distance\"; \"" + name + "\" is not a result field.");
    }
  }
  std::vector<ResultFields> fields;
  auto names = [&include](const char* name) { return std::find(include.begin(), include.end(), name) != include.end(); };
  if (names("metadata")) fields.push_back(ResultFields::METADATA);
  if (names("distance")) fields.push_back(ResultFields::DISTANCE);
  return fields;
}

// One list of `top_k` dicts per query; slots past what the search found (it returns no more
// columns than it had candidates) hold the empty id, distance 0 and no metadata. Built with the
// dict and list calls of the interpreter itself: a query's own work is a few microseconds, which
// the generic item assignment of each slot's three keys would add to.
py::list ResultDicts(const QueryResults& results, uint64_t top_k) {
  const py::object json_loads = JsonLoads();
  // The keys made once for every slot.
  const py::str id_key("id"), distance_key("distance"), metadata_key("metadata");
  const auto set = [](const py::dict& slot, const py::str& key, const py::object& value) {
    if (PyDict_SetItem(slot.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
  };
  py::list queries(results.num_queries);
  for (uint64_t q = 0; q < results.num_queries; ++q) {
    const std::vector<std::string>& metadata = results.metadata[q];
    py::list slots(top_k);
    for (uint64_t i = 0; i < top_k; ++i) {
      const bool found = i < results.top_k;
      py::dict slot;
      set(slot, id_key, py::str(found ? results.ids.row(q)[i] : std::string()));
      set(slot, distance_key, py::float_(found ? results.distances.row(q)[i] : 0.0f));
      set(slot, metadata_key, i < metadata.size() && !metadata[i].empty() ? LoadJson(metadata[i], json_loads) : py::dict());
      PyList_SET_ITEM(slots.ptr(), static_cast<Py_ssize_t>(i), slot.release().ptr());
    }
    PyList_SET_ITEM(queries.ptr(), static_cast<Py_ssize_t>(q), slots.release().ptr());
  }
  return queries;
}

// The integer whose canonical base-10 text the id is: "0", or digits without a leading zero after
// an optional '-', within int64. Any other id (" 17", "+18", "0019", "-0", "a") maps to none (-1),
// so that no two ids map to one integer; "-1" itself is refused, since its integer means "no
// result".
int64_t IdAsInteger(const std::string& id) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (error != std::errc() || end != id.data() + id.size() || std::to_string(value) != id) return -1;
  if (value == -1) {
    throw std::invalid_argument(
        "query_numpy cannot return an item whose id is \"-1\": -1 is the value of \"no result\". Use query() on "
        "this index, or give the item another id.");
  }
  return value;
}

}  // namespace

py::object QueryItems(IndexHandle& handle, const py::object& query_vectors, const py::object& query_contents,
                      std::optional<Count> given_top_k, std::optional<Count> n_probes,
                      const std::optional<py::dict>& filters, const std::optional<std::vector<std::string>>& include,
                      bool greedy) {
  if (query_vectors.is_none() && query_contents.is_none()) {
    throw py::value_error("Provide at least one: query_vector or query_contents.");
  }
  if (!query_vectors.is_none() && !query_contents.is_none()) {
    throw py::value_error("Provide either query_vectors or query_contents, not both.");
  }
  const uint64_t top_k = TopK(given_top_k);
  const uint64_t probes = Probes(n_probes);
  QueryMatrix matrix = query_vectors.is_none() ? FromContents(handle, query_contents) : FromVectors(query_vectors);
  QueryParams params;
  params.filters = FilterText(filters);
  params.include = ResultFieldsOf(include);
  params.top_k = top_k;
  params.n_probes = probes;
  params.greedy = greedy;
  const QueryResults results = RuntimeErrorsAsValueError([&] {
    return FilterErrorsInWords([&] {
      return handle.LockedWithoutInterpreter([&](EncryptedIndex& index) { return index.Query(matrix.rows, params); });
    });
  });
  py::list queries = ResultDicts(results, params.top_k);
  if (matrix.single && queries.size() == 1) return queries[0];
  return queries;
}

py::array_t<int64_t> QueryNumpy(IndexHandle& handle, const py::array_t<float, py::array::c_style>& query_vectors,
                                std::optional<Count> given_top_k, std::optional<Count> n_probes, bool greedy,
                                bool batch) {
  const uint64_t top_k = TopK(given_top_k);
  const uint64_t probes = Probes(n_probes);
  if (!batch && query_vectors.ndim() != 1) {
    throw py::value_error("query_vectors is a " + std::to_string(query_vectors.ndim()) +
                          "-D array: pass batch=True to run one query per row, or a 1-D array for one query.");
  }
  if (batch && query_vectors.ndim() != 2) {
    throw py::value_error("query_vectors must be a 2-D array (one query per row) with batch=True; it has " +
                          std::to_string(query_vectors.ndim()) + " dimensions.");
  }
  const uint64_t rows = batch ? query_vectors.shape(0) : 1;
  const uint64_t cols = batch ? query_vectors.shape(1) : query_vectors.shape(0);
  // Before the rows x top_k results are made: a zero-width array may name billions of rows.
  if (rows == 0 || cols == 0) throw py::value_error("Query vectors cannot be empty.");
  std::vector<py::ssize_t> shape = {static_cast<py::ssize_t>(top_k)};
  if (batch) shape.insert(shape.begin(), static_cast<py::ssize_t>(rows));
  py::array_t<int64_t> ids(shape);
  const float* input = query_vectors.data();
  int64_t* output = ids.mutable_data();
  QueryParams params;
  params.top_k = top_k;
  params.n_probes = probes;
  params.greedy = greedy;
  // Failures of the search reach Python as those of query do.
  RuntimeErrorsAsValueError([&] {
    handle.LockedWithoutInterpreter([&](EncryptedIndex& index) {
      Array2D<float> queries(rows, cols);
      std::copy(input, input + rows * cols, queries.data.begin());
      const QueryResults results = index.Query(queries, params);
      const uint64_t found = std::min(results.top_k, top_k);
      std::fill(output, output + rows * top_k, -1);
      for (uint64_t r = 0; r < std::min(results.num_queries, rows); ++r) {
        for (uint64_t j = 0; j < found; ++j) output[r * top_k + j] = IdAsInteger(results.ids.row(r)[j]);
      }
    });
  });
  return ids;
}

}  // namespace ombrix::python
