// `EncryptedIndex.query` and `EncryptedIndex.query_numpy`: build the query matrix (from arrays,
// nested lists or a text embedded by the index's model) with the interpreter lock held, run the
// native query without it, and convert the results.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "python/array_conversion.h"
#include "python/embedding_bridge.h"
#include "python/error_mapping.h"
#include "python/index_data_methods.h"
#include "python/module_state.h"

namespace py = pybind11;

namespace ombrix::python {

namespace {

constexpr uint64_t kDefaultTopK = 100;

struct QueryMatrix {
  Array2D<float> rows;
  bool single = false;  // the input was one query: the result is one list
};

std::string EmbeddingModelOf(IndexHandle& handle) {
  return RuntimeErrorsAsValueError([&handle] {
    return handle.Locked([](EncryptedIndex& index) { return index.Config().embedding_model.value_or(""); });
  });
}

QueryMatrix FromContents(IndexHandle& handle, const py::object& query_contents) {
  const std::string model_name = EmbeddingModelOf(handle);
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
    vector = py::cast<std::vector<float>>(model.attr("encode")(query_contents));
  } catch (py::error_already_set& e) {
    throw std::runtime_error(std::string("Failed to encode query_contents: ") + e.what());
  }
  return {NestedListToArray2D({vector}), true};
}

QueryMatrix FromVectors(const py::object& query_vectors) {
  if (py::isinstance<py::array_t<float>>(query_vectors)) {
    const auto array = py::reinterpret_borrow<py::array>(query_vectors);
    if (array.ndim() == 1) return {NumpyToArray2D(array, true), true};
    if (array.ndim() == 2) return {NumpyToArray2D(array, false), array.shape(0) == 1};
    throw py::type_error("query_vector must be a 1D or 2D NumPy array.");
  }
  if (py::isinstance<py::list>(query_vectors)) {
    std::vector<std::vector<float>> rows;
    for (const py::handle& row : py::reinterpret_borrow<py::list>(query_vectors)) {
      rows.push_back(py::cast<std::vector<float>>(row));
    }
    const bool single = rows.size() == 1 && !rows[0].empty();
    return {NestedListToArray2D(rows), single};
  }
  throw py::value_error("query_vector must be a 1D or 2D NumPy array or List[List[float]].");
}

std::string FilterText(const py::dict& filters) {
  if (filters.empty()) return std::string();
  try {
    return py::cast<std::string>(JsonDumps()(filters));
  } catch (const std::exception& e) {
    throw py::value_error(std::string("Failed to serialize filters to JSON: ") + e.what());
  }
}

std::vector<ResultFields> ResultFieldsOf(const std::vector<std::string>& include) {
  std::vector<ResultFields> fields;
  auto names = [&include](const char* name) { return std::find(include.begin(), include.end(), name) != include.end(); };
  if (names("metadata")) fields.push_back(ResultFields::METADATA);
  if (names("distance")) fields.push_back(ResultFields::DISTANCE);
  return fields;
}

// One list of `top_k` dicts per query; slots past what the search found (it returns no more
// columns than it had candidates) hold the empty id, distance 0 and no metadata.
py::list ResultDicts(const QueryResults& results, uint64_t top_k) {
  py::list queries;
  for (uint64_t q = 0; q < results.num_queries; ++q) {
    const std::vector<std::string>& metadata = results.metadata[q];
    py::list slots;
    for (uint64_t i = 0; i < top_k; ++i) {
      const bool found = i < results.top_k;
      py::dict slot;
      slot["id"] = py::str(found ? results.ids.row(q)[i] : std::string());
      slot["distance"] = py::float_(found ? results.distances.row(q)[i] : 0.0f);
      if (i < metadata.size() && !metadata[i].empty()) {
        slot["metadata"] = JsonLoads()(metadata[i]);
      } else {
        slot["metadata"] = py::dict();
      }
      slots.append(slot);
    }
    queries.append(slots);
  }
  return queries;
}

// The id as a base-10 integer, or -1 when it is empty, out of range or not wholly a number.
int64_t IdAsInteger(const std::string& id) {
  if (id.empty()) return -1;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(id.c_str(), &end, 10);
  if (errno != 0 || end != id.c_str() + id.size()) return -1;
  return value;
}

}  // namespace

py::object QueryItems(IndexHandle& handle, const py::object& query_vectors, const py::object& query_contents,
                      std::optional<uint64_t> top_k, std::optional<uint64_t> n_probes, const py::dict& filters,
                      const std::vector<std::string>& include, bool greedy) {
  if (query_vectors.is_none() && query_contents.is_none()) {
    throw py::value_error("Provide at least one: query_vector or query_contents.");
  }
  QueryMatrix matrix = query_vectors.is_none() ? FromContents(handle, query_contents) : FromVectors(query_vectors);
  QueryParams params;
  params.filters = FilterText(filters);
  params.include = ResultFieldsOf(include);
  params.top_k = top_k.value_or(kDefaultTopK);
  params.n_probes = n_probes.value_or(0);
  params.greedy = greedy;
  const QueryResults results = RuntimeErrorsAsValueError([&] {
    return handle.LockedWithoutInterpreter([&](EncryptedIndex& index) { return index.Query(matrix.rows, params); });
  });
  py::list queries = ResultDicts(results, params.top_k);
  if (matrix.single && queries.size() == 1) return queries[0];
  return queries;
}

py::array_t<int64_t> QueryNumpy(IndexHandle& handle, const py::array_t<float, py::array::c_style>& query_vectors,
                                uint64_t top_k, uint64_t n_probes, bool greedy, bool batch) {
  const uint64_t rows = batch ? query_vectors.shape(0) : 1;
  const uint64_t cols = batch ? query_vectors.shape(1) : query_vectors.shape(0);
  // A 2-D array of zero width still names its first extent as the width of a single query.
  if (static_cast<uint64_t>(query_vectors.size()) < rows * cols) {
    throw py::value_error("query_vectors holds " + std::to_string(query_vectors.size()) + " values, fewer than " +
                          std::to_string(rows) + " x " + std::to_string(cols) + ".");
  }
  std::vector<py::ssize_t> shape = {static_cast<py::ssize_t>(top_k)};
  if (batch) shape.insert(shape.begin(), static_cast<py::ssize_t>(rows));
  py::array_t<int64_t> ids(shape);
  const float* input = query_vectors.data();
  int64_t* output = ids.mutable_data();
  QueryParams params;
  params.top_k = top_k;
  params.n_probes = n_probes;
  params.greedy = greedy;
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
  return ids;
}

}  // namespace ombrix::python
