// The bodies of the `EncryptedIndex` data methods: upsert, query, query_numpy, get and train
// (delete is registered with the other whole-index calls). Each takes the object's `IndexHandle`
// lock for its native work and gives up the interpreter lock while the native call runs (it may
// wait on a server); Python input is converted before and results after.
//
// Thread-safety: called by the bindings with the interpreter lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "python/count_argument.h"
#include "python/index_handle.h"

namespace ombrix::python {

// A list of item dicts (`arg2` None), or ids (list of texts or 1-D array) with a 2-D float32 array.
// Every failure, own checks included, reaches Python as ValueError; nothing is stored unless the
// whole batch converted, embedded and validated.
void UpsertItems(IndexHandle& handle, const pybind11::object& arg1, const pybind11::object& arg2);

// The largest top_k that query and query_numpy accept; a larger one is refused with ValueError
// before anything is allocated for the results.
inline constexpr uint64_t kMaxTopK = 10000;

// The top_k nearest items of each query as dicts with "id", "distance" and "metadata"; one list
// for a single query, a list of lists otherwise. None for filters or include means not given.
pybind11::object QueryItems(IndexHandle& handle, const pybind11::object& query_vectors,
                            const pybind11::object& query_contents, std::optional<Count> top_k,
                            std::optional<Count> n_probes, const std::optional<pybind11::dict>& filters,
                            const std::optional<std::vector<std::string>>& include, bool greedy);

// The ids of the top_k nearest items as int64 (-1 where an id is missing or not a number). Its
// failures reach Python as those of query do.
pybind11::array_t<int64_t> QueryNumpy(IndexHandle& handle, const pybind11::array_t<float, pybind11::array::c_style>& query_vectors,
                                      std::optional<Count> top_k, std::optional<Count> n_probes, bool greedy,
                                      bool batch);

// The stored items of `ids` as dicts holding "id" and the fields that `include` names (None: all).
pybind11::list GetItems(IndexHandle& handle, const std::vector<std::string>& ids,
                        const std::optional<std::vector<std::string>>& include);

// Trains the index; arguments left None take the documented defaults.
void Train(IndexHandle& handle, std::optional<Count> n_lists, std::optional<Count> batch_size,
           std::optional<Count> max_iters, std::optional<double> tolerance, std::optional<Count> max_memory);

}  // namespace ombrix::python
