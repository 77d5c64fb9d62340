// The statistics in the Prometheus text exposition format (version 0.0.4),
// for the textfile collectors of node_exporter and windows_exporter: the
// service writes it to STATE-DIR/trqlogd.prom (kPromFileName) from the same
// snapshot as the statistics file, at the same moments and in the same way
// (stats_file.h).
//
// Every family has a # HELP and a # TYPE line; names begin with "trqlogd_",
// a counter's end in "_total"; no sample carries a time stamp (the textfile
// collectors refuse them). The counters come from StatsFields (stats.h), a
// family by reason with one sample for every reason, zeros too; a
// collector's samples carry its URL as shown by --stats in the label
// `collector`.
#ifndef TRQLOGD_PROMETHEUS_TEXT_H_
#define TRQLOGD_PROMETHEUS_TEXT_H_

#include <string>

#include "stats_file.h"

namespace trqlogd {

// The text of `snapshot` (its `counts`, collectors, state and times).
std::string PrometheusText(const StatsSnapshot& snapshot);

// `text` as a label value between the quotes: '\', '"' and a line feed
// escaped as the format requires.
std::string PrometheusLabelValue(const std::string& text);

}  // namespace trqlogd

#endif  // TRQLOGD_PROMETHEUS_TEXT_H_
