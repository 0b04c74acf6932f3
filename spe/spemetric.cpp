/*
 * Turns the fixed texts of each SPE metric into live metric objects. The constants are plain
 * pointers to string literals; a metric built from one copies its texts into strings and starts
 * with no samples, and serialiseResults later writes the texts out beside the counts. The header
 * must stay included, as its extern declarations give these const objects external linkage.
 */
#include "spe/spemetric.h"

namespace vespora {

SPEMetric::SPEMetric(const std::string& id, const std::string& name,
                     const std::string& description, const std::string& longDescription)
    : id(id), name(name), description(description), longDescription(longDescription) {}

// Delegates to the constructor above, converting each pointer to a string, so none of the four may
// be null.
SPEMetric::SPEMetric(const SPEMetricDefinition& definition)
    : SPEMetric(definition.id, definition.name, definition.description,
                definition.longDescription) {}

// Adjacent literals join with nothing between them, so each piece but the last must end in its own
// space.
const SPEMetricDefinition kLlcMissMetric = {
    "com.tovrin.orvex.spe.llc-miss", "LLC miss", "Last level cache misses",
    "Instructions that caused an access to at least the last level cache but is not completed "
    "by the last level cache. That is, load operations that do not return data from the last "
    "level cache or store operations that do not update the last level cache."};

const SPEMetricDefinition kL1dRefillMetric = {
    "com.tovrin.orvex.spe.l1d-refills", "L1D refills", "Level 1 data cache refills",
    "Load/store operations that caused a refill of at least the first level of data or unified "
    "cache. This includes each data memory access that caused a refill from outside the cache. "
    "It excludes accesses that did not cause a new cache refill but are satisfied from "
    "refilling data of a previous miss."};

const SPEMetricDefinition kBranchMispredictMetric = {
    "com.tovrin.orvex.spe.branch-mispredict", "Branch mispredicts", "Branch mispredicts",
    "Branch instructions that caused a correction to the predicted program flow."};

const SPEMetricDefinition kTlbWalkMetric = {
    "com.tovrin.orvex.spe.tlb-walk", "TLB walks", "Translation lookaside buffer walks",
    "Load/store operations that caused a refill of data or unified TLB, involving at least one "
    "translation table walk access. This includes each complete or partial translation table "
    "walk that caused an access to memory, including to data or translation table walk caches."};

// The one metric without a flag in HardwareFilter; it has a setting of its own.
const SPEMetricDefinition kIssuedMetric = {
    "com.tovrin.orvex.spe.issued-instuctions", "Issued instructions", "Any issued instructions",
    "Any issued instruction that passed the SPE hardware filter (if any was set). Enabled by "
    "defining the environment variable ORVEX_SAMPLER_SPE_COUNT_ALL_ISSUED, typically only used "
    "when debugging the SPE feature."};

// As worded, an operation with no active element fits both this text and the next.
const SPEMetricDefinition kSvePartialMetric = {
    "com.tovrin.orvex.spe.sve-partial", "SVE partial predicates", "SVE partial predicates",
    "Predicated SVE operations that executed with at least one inactive element"};

const SPEMetricDefinition kSveEmptyMetric = {
    "com.tovrin.orvex.spe.sve-empty", "SVE empty predicates", "SVE empty predicates",
    "Predicated SVE operations that executed with all elements inactive"};

// Too few entries would compile and leave null pointers at the end. Serialised results are sorted
// by id instead: with all seven enabled, LLC miss is first here but fourth there.
const SPEMetricDefinition* const kSPEMetricDefinitions[kSPEMetricCount] = {
    &kLlcMissMetric,  &kL1dRefillMetric,  &kBranchMispredictMetric, &kTlbWalkMetric,
    &kIssuedMetric,   &kSvePartialMetric, &kSveEmptyMetric,
};

}  // namespace vespora
