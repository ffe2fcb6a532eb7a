// The bridge to the optional Python package `sentence_transformers`: builds text-embedding models
// by name and keeps each one for the rest of the process, so that only the first use of a name
// pays for loading it. Model names are trusted input: building a model may download and run the
// code that comes with it. Once a model is kept, forked children run PyTorch on one thread: its
// thread pool does not survive fork().
//
// Thread-safety: takes the interpreter lock itself; callable from any thread.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace ombrix::python {

// The model named `name`, built by `sentence_transformers.SentenceTransformer(name)` on first use.
// Throws std::runtime_error with the install hint when the package cannot be imported, and
// "Failed to load embedding model: <Python error>" (after a "Python Exception: " line on stderr)
// when the model cannot be built.
pybind11::object LoadEmbeddingModel(const std::string& name);

// Drops every kept model; called at interpreter exit.
void ReleaseEmbeddingModels();

}  // namespace ombrix::python
