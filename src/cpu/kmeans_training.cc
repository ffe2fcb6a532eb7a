#include <algorithm>
#include <cstring>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

#include "core/interruption.h"
#include "core/logger.h"
#include "cpu/distance.h"
#include "cpu/embedding_quantization.h"
#include "cpu/kmeans.h"
#include "cpu/matrix_view.h"
#include "cpu/parallel.h"

namespace ombrix::internal::cpu::quantization {

void CheckTrainingInput(const Array2D<float>& vectors, const QuantizerConfig& config) {
  if (config.n_subquantizers == 0) throw std::invalid_argument("Number of subvectors must be at least 1.");
  if (vectors.cols % config.n_subquantizers != 0) {
    throw std::invalid_argument("Vector dimension must be divisible by the number of subvectors.");
  }
  if (config.n_clusters == 0 || config.n_clusters > uint64_t{std::numeric_limits<int32_t>::max()}) {
    throw std::invalid_argument("Number of clusters must be between 1 and 2147483647.");
  }
  if (vectors.rows == 0) throw std::invalid_argument("No training vectors provided.");
  if (vectors.cols == 0) throw std::invalid_argument("Vector dimension must be at least 1.");
}

namespace {

constexpr uint64_t kDefaultBatchSize = 1024;
// Lloyd passes after the mini-batch steps, at most: a fixed budget, so that data whose
// assignments keep moving (most real embeddings) costs no more than data that settles at once.
constexpr uint64_t kMaxFullPasses = 8;
// The mini-batch steps and the passes together assign about as many points as this many passes
// over the pass points: where the steps already assigned the pass points many times over (an
// index that is small beside max_iters x batch_size), fewer passes follow, but never fewer than
// kMinFullPasses.
constexpr uint64_t kPassesOfWork = 10;
constexpr uint64_t kMinFullPasses = 2;
// The passes end earlier once a pass changes at most one assignment in this many: by then each
// pass only moves a few boundary points between neighbouring centres.
constexpr uint64_t kSettledAssignmentsPerChange = 1000;
// The passes assign a uniform sample of at most this many vectors per centre: more points hardly
// move a mean, and the pass time stays bounded however many vectors the index stores.
constexpr uint64_t kMaxPassPointsPerCentre = 256;
// Between the Lloyd passes of a single codebook, a list is split when it holds more than this many
// times the mean and at least kSplitRatio times the smallest list left...
constexpr double kSplitAboveMean = 2.0;
constexpr uint64_t kSplitRatio = 4;
// ... for at most one centre in this many each time, and not before the last kSettlingPasses, which
// leave the centres the means of their points.
constexpr uint64_t kCentresPerSplit = 16;
constexpr uint64_t kSettlingPasses = 1;
// The relative offset that pushes the two centres of a split list apart.
constexpr float kSplitOffset = 1.0f / 1024.0f;
// A list whose points lie on average this many times further from its centre than those of the
// median list holds several dense regions (see SplitStretchedLists)...
constexpr double kStretchedSpread = 8.0;
// ... and gets a second centre where giving that centre up elsewhere costs less than this share of
// the list's summed distances.
constexpr double kWorthwhileShare = 0.25;
// Mini-batch points assigned per task.
constexpr uint64_t kBatchChunk = 512;
// Batch points ahead of the one being gathered whose cache lines are requested: the points lie
// anywhere in the training vectors, and each copy would otherwise wait on memory.
constexpr uint64_t kGatherAhead = 8;
// Points per task of a Lloyd pass over unit-length points.
constexpr uint64_t kPassBlock = 1000;

// Asks for the cache lines of floats[0 .. count - 1] to be loaded.
inline void PrefetchFloats(const float* floats, uint64_t count) {
  constexpr uint64_t kFloatsPerLine = 64 / sizeof(float);
  for (uint64_t e = 0; e < count; e += kFloatsPerLine) __builtin_prefetch(floats + e, 0, 3);
}

// Runs body(s) for every codebook s: spread over the team when there are at least as many
// codebooks as threads, otherwise one after the other, so that each codebook's own loops get the
// whole team.
template <typename Body>
void ForEachCodebook(uint64_t n_sub, Body&& body) {
  if (n_sub >= static_cast<uint64_t>(omp_get_max_threads())) {
    ParallelFor(n_sub, body);
  } else {
    for (uint64_t s = 0; s < n_sub; ++s) body(s);
  }
}

// What the nearest-centre search needs of a codebook's centres: the centres scaled to unit length
// for the cosine metric, their SquaredColumnNorms for the squared one. The owner of a range of
// centres updates their forms after moving them; each column's form depends on that column alone.
template <DistanceMetric metric>
struct CentreForms {
  explicit CentreForms(const arma::Mat<float>& centres) : centres(centres) {
    if constexpr (metric == DistanceMetric::Cosine) {
      unit.set_size(centres.n_rows, centres.n_cols);
    } else {
      norms.set_size(centres.n_cols);
    }
    Update(0, centres.n_cols);
  }

  // Recomputes the forms of centres [first, last).
  void Update(uint64_t first, uint64_t last) {
    if (first == last) return;
    const arma::Mat<float> moved = ViewColumns(centres.colptr(first), centres.n_rows, last - first);
    if constexpr (metric == DistanceMetric::Cosine) {
      const arma::Mat<float> normalised = utils::NormaliseColumns(moved);
      std::copy(normalised.begin(), normalised.end(), unit.colptr(first));
    } else {
      const arma::Row<float> moved_norms = utils::SquaredColumnNorms(moved);
      std::copy(moved_norms.begin(), moved_norms.end(), norms.begin() + first);
    }
  }

  const arma::Mat<float>& centres;
  arma::Mat<float> unit;
  arma::Row<float> norms;
};

// nearest[j] = the centre nearest to point j of `points` (one per column; ties to the lowest index).
template <DistanceMetric metric>
void AssignBatchPoints(const arma::Mat<float>& points, const CentreForms<metric>& forms, uint32_t* nearest) {
  if constexpr (metric == DistanceMetric::Cosine) {
    utils::NearestByLargestProduct(points, forms.unit, nearest, 1);
  } else {
    utils::NearestBySquaredDistance(points, utils::SquaredColumnNorms(points).memptr(), forms.centres,
                                    forms.norms.memptr(), nearest, 1);
  }
}

// Eight floats per instruction, for the element-wise updates of the centres (each lane rounds as
// the scalar expression would: this file is built without contraction).
using Eight = float __attribute__((vector_size(8 * sizeof(float))));
constexpr uint64_t kEight = 8;

// sum[e] += point[e] for e < dim.
inline void AddTo(float* sum, const float* point, uint64_t dim) {
  uint64_t e = 0;
  for (; e + kEight <= dim; e += kEight) {
    Eight a, b;
    std::memcpy(&a, sum + e, sizeof a);
    std::memcpy(&b, point + e, sizeof b);
    a += b;
    std::memcpy(sum + e, &a, sizeof a);
  }
  for (; e < dim; ++e) sum[e] += point[e];
}

// centre[e] = (1 - rate) * centre[e] + rate * point[e] for e < dim.
inline void MoveTowards(float* centre, const float* point, float rate, uint64_t dim) {
  const float keep = 1.0f - rate;
  uint64_t e = 0;
  for (; e + kEight <= dim; e += kEight) {
    Eight c, p;
    std::memcpy(&c, centre + e, sizeof c);
    std::memcpy(&p, point + e, sizeof p);
    c = keep * c + rate * p;
    std::memcpy(centre + e, &c, sizeof c);
  }
  for (; e < dim; ++e) centre[e] = keep * centre[e] + rate * point[e];
}

// The work on every codebook's centres split into tasks that each own a range of one codebook's
// centres: as many tasks per codebook as the team has threads for it, so that one codebook
// still keeps the whole team busy.
class CentreRanges {
 public:
  CentreRanges(uint64_t n_sub, uint64_t n_clusters) : n_clusters_(n_clusters) {
    const uint64_t team = static_cast<uint64_t>(std::max(1, omp_get_max_threads()));
    per_codebook_ = std::min(n_clusters, (team + n_sub - 1) / n_sub);
    tasks_ = n_sub * per_codebook_;
  }
  uint64_t tasks() const { return tasks_; }
  uint64_t codebook(uint64_t task) const { return task / per_codebook_; }
  uint64_t first(uint64_t task) const { return task % per_codebook_ * n_clusters_ / per_codebook_; }
  uint64_t last(uint64_t task) const { return (task % per_codebook_ + 1) * n_clusters_ / per_codebook_; }

 private:
  uint64_t n_clusters_;
  uint64_t per_codebook_;
  uint64_t tasks_;
};

// The mini-batch update of the centres [first, last) of one codebook once all its batch points
// (the columns of `batch`) are assigned: point by point in batch order, the point's centre moves
// towards it by 1 / (count + 1). Each centre sees its points in batch order whatever the ranges.
void MoveCentres(const arma::Mat<float>& batch, const uint32_t* nearest, uint64_t first, uint64_t last,
                 arma::Mat<float>& centres, std::vector<uint64_t>& counts) {
  for (uint64_t j = 0; j < batch.n_cols; ++j) {
    const uint64_t c = nearest[j];
    if (c < first || c >= last) continue;
    const float rate = 1.0f / (static_cast<float>(++counts[c]) + 1.0f);
    MoveTowards(centres.colptr(c), batch.colptr(j), rate, centres.n_rows);
  }
}

std::vector<Quantizer> ToQuantizers(const std::vector<arma::Mat<float>>& centres) {
  std::vector<Quantizer> quantizers(centres.size());
  for (uint64_t s = 0; s < centres.size(); ++s) {
    quantizers[s].n_clusters = static_cast<int32_t>(centres[s].n_cols);
    quantizers[s].centroids =
        Array2D<float>(std::vector<float>(centres[s].begin(), centres[s].end()), centres[s].n_rows);
  }
  return quantizers;
}

// Moves every centre of codebook s to the mean of the sub-vectors whose code column s names it,
// summed in row order; a centre that no vector names stays where it is. Each task owns a range of
// centres and reads the rows in address order, so the sums depend neither on the tasks nor on the
// thread count (one thread reads the rows once, straight through).
void MoveCentresToMeans(const Array2D<float>& vectors, const Array2D<unsigned int>& codes,
                        std::vector<arma::Mat<float>>& centres) {
  const uint64_t n_sub = centres.size();
  const uint64_t dim = centres[0].n_rows;
  const CentreRanges ranges(n_sub, centres[0].n_cols);
  ParallelFor(ranges.tasks(), [&](uint64_t task) {
    const uint64_t s = ranges.codebook(task);
    const uint64_t first = ranges.first(task);
    const uint64_t last = ranges.last(task);
    std::vector<float> sums((last - first) * dim, 0.0f);
    std::vector<uint64_t> sizes(last - first, 0);
    for (uint64_t r = 0; r < vectors.rows; ++r) {
      const uint64_t c = codes.row(r)[s];
      if (c < first || c >= last) continue;
      AddTo(sums.data() + (c - first) * dim, vectors.row(r) + s * dim, dim);
      ++sizes[c - first];
    }
    for (uint64_t c = first; c < last; ++c) {
      if (sizes[c - first] == 0) continue;
      const float size = static_cast<float>(sizes[c - first]);
      const float* sum = sums.data() + (c - first) * dim;
      float* centre = centres[s].colptr(c);
      for (uint64_t e = 0; e < dim; ++e) centre[e] = sum[e] / size;
    }
  });
}

// The assignments (code entries) that differ between two rounds of the same shape.
uint64_t ChangedAssignments(const Array2D<unsigned int>& codes, const Array2D<unsigned int>& previous) {
  uint64_t changed = 0;
  for (uint64_t i = 0; i < codes.data.size(); ++i) changed += codes.data[i] != previous.data[i] ? 1 : 0;
  return changed;
}

// A partial Fisher-Yates shuffle: afterwards the first `count` entries of `rows` are a uniform
// random draw without repetition from all of them, in random order.
void ShuffleFront(std::vector<uint64_t>& rows, uint64_t count, std::mt19937& generator) {
  for (uint64_t i = 0; i < count; ++i) {
    std::swap(rows[i], rows[std::uniform_int_distribution<uint64_t>(i, rows.size() - 1)(generator)]);
  }
}

// Rows of `vectors` drawn uniformly without repetition, `count` of them, kept in storage order.
Array2D<float> SampleRows(const Array2D<float>& vectors, uint64_t count, std::mt19937& generator) {
  std::vector<uint64_t> rows(vectors.rows);
  std::iota(rows.begin(), rows.end(), uint64_t{0});
  ShuffleFront(rows, count, generator);
  rows.resize(count);
  std::sort(rows.begin(), rows.end());
  Array2D<float> sample(count, vectors.cols);
  for (uint64_t i = 0; i < count; ++i) std::copy_n(vectors.row(rows[i]), vectors.cols, sample.row(i));
  return sample;
}

// The vectors (one per row) as unit-length columns, NormaliseColumns of them, block by block over
// the team.
arma::Mat<float> UnitColumns(const Array2D<float>& vectors) {
  arma::Mat<float> unit(vectors.cols, vectors.rows);
  ParallelFor((vectors.rows + kPassBlock - 1) / kPassBlock, [&](uint64_t block) {
    const uint64_t first = block * kPassBlock;
    const arma::Mat<float> normalised =
        utils::NormaliseColumns(ViewColumns(vectors.row(first), vectors.cols, std::min(kPassBlock, vectors.rows - first)));
    std::copy(normalised.begin(), normalised.end(), unit.colptr(first));
  });
  return unit;
}

// The code of every column of `unit_vectors` (unit-length points) under the cosine distance to
// `centres`, as QuantizeEmbeddingsMetric<Cosine> gives it for the points themselves.
Array2D<unsigned int> NearestUnitCentres(const arma::Mat<float>& unit_vectors, const arma::Mat<float>& centres) {
  const arma::Mat<float> unit_centres = utils::NormaliseColumns(centres);
  const uint64_t n = unit_vectors.n_cols;
  Array2D<unsigned int> codes(n, 1);
  const uint64_t blocks = (n + kPassBlock - 1) / kPassBlock;
  ParallelFor(blocks, [&](uint64_t block) {
    const uint64_t first = block * kPassBlock;
    const arma::Mat<float> points =
        ViewColumns(unit_vectors.colptr(first), unit_vectors.n_rows, std::min(kPassBlock, n - first));
    utils::NearestByCosineDistance(points, unit_centres, codes.row(first), 1);
  });
  return codes;
}

// Evens the lists of a single codebook (`codes` its last assignment, `centres` already moved to
// their means): the mini-batch steps leave some centres between the dense regions of the data, near
// many points of several of them, and the passes alone move them away only slowly, so that a query
// scans more rows than the mean list size suggests. Pairs taken largest with smallest list: the
// centre of the small list moves onto that of the large one and the two are pushed apart by a tiny
// relative offset, alternate in sign from dimension to dimension, so that the next assignment cuts
// the large list between them and hands the small list's points to its neighbours.
void SplitLargestLists(const Array2D<unsigned int>& codes, arma::Mat<float>& centres) {
  const uint64_t k = centres.n_cols;
  std::vector<uint64_t> sizes(k, 0);
  for (const unsigned int code : codes.data) ++sizes[code];
  std::vector<uint64_t> order(k);
  std::iota(order.begin(), order.end(), uint64_t{0});
  std::sort(order.begin(), order.end(),
            [&](uint64_t a, uint64_t b) { return sizes[a] < sizes[b] || (sizes[a] == sizes[b] && a < b); });
  const double split_above = kSplitAboveMean * static_cast<double>(codes.rows) / static_cast<double>(k);
  for (uint64_t i = 0; i < k / kCentresPerSplit; ++i) {
    const uint64_t large = order[k - 1 - i];
    const uint64_t small = order[i];
    if (static_cast<double>(sizes[large]) <= split_above || sizes[large] < kSplitRatio * sizes[small]) break;
    float* kept = centres.colptr(large);
    float* moved = centres.colptr(small);
    for (uint64_t e = 0; e < centres.n_rows; ++e) {
      const float offset = e % 2 == 0 ? kSplitOffset : -kSplitOffset;
      moved[e] = kept[e] * (1.0f + offset);
      kept[e] = kept[e] * (1.0f - offset);
    }
  }
}

// Distances from each point of `vectors` to its centre in `centres` (`codes` names it), block by block
// over the team.
template <DistanceMetric metric>
std::vector<float> DistancesToOwnCentres(const Array2D<float>& vectors, const Array2D<unsigned int>& codes,
                                         const arma::Mat<float>& centres) {
  const uint64_t dim = centres.n_rows;
  std::vector<float> distances(vectors.rows);
  ParallelFor((vectors.rows + kPassBlock - 1) / kPassBlock, [&](uint64_t block) {
    const uint64_t last = std::min(vectors.rows, (block + 1) * kPassBlock);
    for (uint64_t r = block * kPassBlock; r < last; ++r) {
      distances[r] = utils::ComputeDistance<metric>({vectors.row(r), dim}, {centres.colptr(codes.data[r]), dim});
    }
  });
  return distances;
}

// For every centre, the other centre nearest to it and the distance between them.
template <DistanceMetric metric>
void NearestOtherCentres(const arma::Mat<float>& centres, std::vector<uint64_t>& nearest, std::vector<float>& distance) {
  const uint64_t k = centres.n_cols;
  const uint64_t dim = centres.n_rows;
  nearest.assign(k, 0);
  distance.assign(k, std::numeric_limits<float>::max());
  ParallelFor(k, [&](uint64_t j) {
    for (uint64_t m = 0; m < k; ++m) {
      if (m == j) continue;
      const float d = utils::ComputeDistance<metric>({centres.colptr(j), dim}, {centres.colptr(m), dim});
      if (d < distance[j]) {
        distance[j] = d;
        nearest[j] = m;
      }
    }
  });
}

// Repairs what a seeding that gave two centres to one dense region of a single codebook, and none to
// another, leaves (`codes` the last assignment, `centres` already moved to their means; the passes
// alone never move a centre from one region to another): a list whose points lie kStretchedSpread
// times further from its centre on average than those of the median list holds several regions.
// Its point farthest from its centre takes the centre that costs least to give up (its points moved
// to the nearest other centre: for a mean, the list size times the distance between the two), when
// that costs less than kWorthwhileShare of the stretched list's summed distances; the next
// assignment then cuts the list between the two. Each centre takes part in one move per call.
// Returns whether a centre moved.
template <DistanceMetric metric>
bool SplitStretchedLists(const Array2D<float>& vectors, const Array2D<unsigned int>& codes, arma::Mat<float>& centres) {
  const uint64_t k = centres.n_cols;
  if (k < 2) return false;
  const std::vector<float> to_centre = DistancesToOwnCentres<metric>(vectors, codes, centres);
  std::vector<double> spread(k, 0.0);
  std::vector<uint64_t> sizes(k, 0);
  std::vector<uint64_t> farthest(k, 0);
  for (uint64_t r = 0; r < codes.rows; ++r) {
    const uint64_t c = codes.data[r];
    if (sizes[c] == 0 || to_centre[r] > to_centre[farthest[c]]) farthest[c] = r;
    spread[c] += to_centre[r];
    ++sizes[c];
  }
  std::vector<double> mean_spreads;
  for (uint64_t c = 0; c < k; ++c) {
    if (sizes[c] != 0) mean_spreads.push_back(spread[c] / static_cast<double>(sizes[c]));
  }
  const auto median = mean_spreads.begin() + static_cast<std::ptrdiff_t>(mean_spreads.size() / 2);
  std::nth_element(mean_spreads.begin(), median, mean_spreads.end());
  std::vector<bool> stretched(k, false);
  std::vector<uint64_t> widest;
  for (uint64_t c = 0; c < k; ++c) {
    if (sizes[c] > 1 && spread[c] / static_cast<double>(sizes[c]) > kStretchedSpread * *median) {
      stretched[c] = true;
      widest.push_back(c);
    }
  }
  if (widest.empty()) return false;
  std::sort(widest.begin(), widest.end(), [&](uint64_t a, uint64_t b) { return spread[a] > spread[b]; });

  std::vector<uint64_t> nearest;
  std::vector<float> between;
  NearestOtherCentres<metric>(centres, nearest, between);
  std::vector<double> given_up(k);
  for (uint64_t c = 0; c < k; ++c) given_up[c] = static_cast<double>(sizes[c]) * between[c];
  std::vector<uint64_t> cheapest(k);
  std::iota(cheapest.begin(), cheapest.end(), uint64_t{0});
  std::sort(cheapest.begin(), cheapest.end(), [&](uint64_t a, uint64_t b) { return given_up[a] < given_up[b]; });

  std::vector<bool> taken(k, false);
  bool moved = false;
  uint64_t next = 0;
  for (const uint64_t wide : widest) {
    if (taken[wide]) continue;
    while (next < k && (taken[cheapest[next]] || stretched[cheapest[next]] || taken[nearest[cheapest[next]]] ||
                        stretched[nearest[cheapest[next]]])) {
      ++next;
    }
    if (next == k || !(given_up[cheapest[next]] < kWorthwhileShare * spread[wide])) break;
    const uint64_t freed = cheapest[next];
    std::copy_n(vectors.row(farthest[wide]), centres.n_rows, centres.colptr(freed));
    taken[wide] = taken[freed] = taken[nearest[freed]] = true;
    moved = true;
  }
  return moved;
}

// The most Lloyd passes over `pass_points` points after mini-batch steps that assigned
// `mini_batch_assignments` points.
uint64_t FullPassBudget(uint64_t mini_batch_assignments, uint64_t pass_points) {
  const uint64_t passes_done = std::min(kPassesOfWork, mini_batch_assignments / pass_points);
  return std::clamp(kPassesOfWork - passes_done, kMinFullPasses, kMaxFullPasses);
}

// Lloyd passes after the mini-batch steps over the vectors, or over a sample of
// kMaxPassPointsPerCentre per centre where there are more: assign every point, move every centre
// to the mean of its points (for a single codebook, then, but in the last kSettlingPasses, give a
// list that holds several dense regions a second centre with SplitStretchedLists or, where none
// does, split its largest lists with SplitLargestLists), until a round changes at most one
// assignment in kSettledAssignmentsPerChange (none below that many) or the FullPassBudget is spent. Reads the
// mini-batch assignments from `work` and records there the assignment rounds and the points each
// assigned.
template <DistanceMetric metric>
void RefineWithFullPasses(const Array2D<float>& all_vectors, std::vector<arma::Mat<float>>& centres,
                          std::mt19937& generator, TrainingWork& work) {
  const uint64_t most_points = kMaxPassPointsPerCentre * centres[0].n_cols;
  Array2D<float> sample;
  if (all_vectors.rows > most_points) sample = SampleRows(all_vectors, most_points, generator);
  const Array2D<float>& vectors = sample.rows != 0 ? sample : all_vectors;
  work.pass_points = vectors.rows;
  // Whole vectors are assigned in every pass: their norms, or their unit-length forms, are
  // computed once.
  arma::Row<float> norms;
  arma::Mat<float> unit_vectors;
  if (centres.size() == 1) {
    if constexpr (metric == DistanceMetric::Cosine) {
      unit_vectors = UnitColumns(vectors);
    } else {
      norms = utils::SquaredColumnNorms(ViewColumns(vectors));
    }
  }
  Array2D<unsigned int> previous;
  const uint64_t budget = FullPassBudget(work.mini_batch_assignments, vectors.rows);
  GetLogger().info("Refining the centres by passes over " + std::to_string(vectors.rows) + " vectors");
  for (uint64_t pass = 0; pass < budget; ++pass) {
    StopIfInterrupted();
    Array2D<unsigned int> codes =
        unit_vectors.is_empty()
            ? QuantizeEmbeddingsMetric<metric>(vectors, ToQuantizers(centres), norms.is_empty() ? nullptr : norms.memptr())
            : NearestUnitCentres(unit_vectors, centres[0]);
    work.full_passes = pass + 1;
    if (pass > 0 && ChangedAssignments(codes, previous) <= codes.data.size() / kSettledAssignmentsPerChange) {
      return;  // the centres are the means of nearly the same assignments
    }
    MoveCentresToMeans(vectors, codes, centres);
    if (centres.size() == 1 && pass + kSettlingPasses < budget &&
        !SplitStretchedLists<metric>(vectors, codes, centres[0])) {
      SplitLargestLists(codes, centres[0]);
    }
    previous = std::move(codes);
  }
}

}  // namespace

std::vector<Quantizer> TrainQuantizers(Array2D<float>& vectors, QuantizerConfig& config, DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine:
      return TrainQuantizersMetric<DistanceMetric::Cosine>(vectors, config);
    case DistanceMetric::Euclidean:
    case DistanceMetric::SquaredEuclidean:
      return TrainQuantizersMetric<DistanceMetric::SquaredEuclidean>(vectors, config);
  }
  throw std::runtime_error("Unsupported distance metric.");
}

template <DistanceMetric metric>
std::vector<Quantizer> TrainQuantizersMetric(Array2D<float>& vectors, QuantizerConfig& config, TrainingWork* work) {
  CheckTrainingInput(vectors, config);
  // A training stops anywhere while it computes: a pass over many points is one loop, which on a
  // loaded machine lasts long.
  const IterationSafePoints stoppable;
  const uint64_t n_vectors = vectors.rows;
  const uint64_t n_sub = config.n_subquantizers;
  const uint64_t dim = vectors.cols / n_sub;
  const uint64_t n_clusters = config.n_clusters;
  const uint64_t batch_size =
      std::min(n_vectors, config.batch_size == 0 ? kDefaultBatchSize : config.batch_size);
  std::random_device device;
  std::mt19937 generator(device());

  const uint64_t sample_size = std::min(n_vectors, 3 * std::max(n_clusters, batch_size));
  if (sample_size < n_clusters) {
    GetLogger().warning("Initialization sample size (" + std::to_string(sample_size) +
                        ") is smaller than the number of clusters (" + std::to_string(n_clusters) +
                        "). KMeans++ may fail to select enough unique centroids.");
  }

  const arma::Mat<float> all = ViewColumns(vectors);
  std::vector<arma::Mat<float>> centres(n_sub);
  ForEachCodebook(n_sub, [&](uint64_t s) {
    if (n_sub == 1) {  // the whole vectors: no copy needed
      centres[s] = KMeansPlusPlus<metric>(all, n_clusters, sample_size);
    } else {
      const arma::Mat<float> sub_vectors = all.rows(s * dim, s * dim + dim - 1);
      centres[s] = KMeansPlusPlus<metric>(sub_vectors, n_clusters, sample_size);
    }
  });

  GetLogger().info("Seeded " + std::to_string(n_clusters) + " centres per codebook by k-means++; " +
                   std::to_string(config.max_iters) + " mini-batch steps follow");
  std::vector<std::vector<uint64_t>> counts(n_sub, std::vector<uint64_t>(n_clusters, 0));
  std::vector<std::vector<uint32_t>> nearest(n_sub, std::vector<uint32_t>(batch_size));
  const uint64_t chunks = (batch_size + kBatchChunk - 1) / kBatchChunk;
  const CentreRanges ranges(n_sub, n_clusters);
  std::vector<CentreForms<metric>> forms;
  forms.reserve(n_sub);
  for (uint64_t s = 0; s < n_sub; ++s) forms.emplace_back(centres[s]);
  // Each codebook's sub-vectors of the current mini-batch, one per column, gathered once per
  // iteration: the assignment and the update read them in place.
  std::vector<arma::Mat<float>> batches(n_sub, arma::Mat<float>(dim, batch_size));
  // Each iteration's mini-batch: the first batch_size entries of the shuffled row numbers.
  std::vector<uint64_t> rows(n_vectors);
  std::iota(rows.begin(), rows.end(), uint64_t{0});
  for (uint64_t iteration = 0; iteration < config.max_iters; ++iteration) {
    StopIfInterrupted();
    ShuffleFront(rows, batch_size, generator);
    // All batch points are assigned before any centre moves.
    ParallelFor(n_sub * chunks, [&](uint64_t task) {
      const uint64_t s = task / chunks;
      const uint64_t first = (task % chunks) * kBatchChunk;
      const uint64_t count = std::min(kBatchChunk, batch_size - first);
      for (uint64_t j = first; j < first + count; ++j) {
        if (j + kGatherAhead < first + count) PrefetchFloats(all.colptr(rows[j + kGatherAhead]) + s * dim, dim);
        std::copy_n(all.colptr(rows[j]) + s * dim, dim, batches[s].colptr(j));
      }
      AssignBatchPoints<metric>(ViewColumns(batches[s].colptr(first), dim, count), forms[s],
                                nearest[s].data() + first);
    });
    ParallelFor(ranges.tasks(), [&](uint64_t task) {
      const uint64_t s = ranges.codebook(task);
      MoveCentres(batches[s], nearest[s].data(), ranges.first(task), ranges.last(task), centres[s], counts[s]);
      forms[s].Update(ranges.first(task), ranges.last(task));
    });
  }
  TrainingWork done;
  done.mini_batch_assignments = config.max_iters * batch_size;
  // Without iterations the seeds are the result.
  if (config.max_iters != 0) RefineWithFullPasses<metric>(vectors, centres, generator, done);
  if (work != nullptr) *work = done;
  return ToQuantizers(centres);
}

template std::vector<Quantizer> TrainQuantizersMetric<DistanceMetric::Cosine>(Array2D<float>&, QuantizerConfig&,
                                                                              TrainingWork*);
template std::vector<Quantizer> TrainQuantizersMetric<DistanceMetric::SquaredEuclidean>(Array2D<float>&,
                                                                                        QuantizerConfig&,
                                                                                        TrainingWork*);

}  // namespace ombrix::internal::cpu::quantization
