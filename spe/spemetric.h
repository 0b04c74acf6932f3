// The profiler's seven SPE event metrics: an identifier, three display texts and the samples
// per instruction address.
#pragma once

#include <string>

#include "spe/speaddresscounts.h"

namespace vespora {

// The fixed texts of one metric.
struct SPEMetricDefinition {
  const char* id;
  const char* name;
  const char* description;
  const char* longDescription;
};

class SPEMetric {
 public:
  SPEMetric(const std::string& id, const std::string& name, const std::string& description,
            const std::string& longDescription);
  explicit SPEMetric(const SPEMetricDefinition& definition);

  SPEAddressCounts addressCounts;
  std::string id;
  std::string name;
  std::string description;
  std::string longDescription;
};

// The definitions in the profiler's member order. The identifiers are stable as written,
// including "issued-instuctions" and "l1d-refills", since stored results refer to them.
extern const SPEMetricDefinition kLlcMissMetric;
extern const SPEMetricDefinition kL1dRefillMetric;
extern const SPEMetricDefinition kBranchMispredictMetric;
extern const SPEMetricDefinition kTlbWalkMetric;
extern const SPEMetricDefinition kIssuedMetric;
extern const SPEMetricDefinition kSvePartialMetric;
extern const SPEMetricDefinition kSveEmptyMetric;

inline constexpr int kSPEMetricCount = 7;
// All seven, in the same order.
extern const SPEMetricDefinition* const kSPEMetricDefinitions[kSPEMetricCount];

}  // namespace vespora
