// The support-report queue's reader: the array's elements are found by a
// byte scanner and each is read on its own. Whatever it reads must be written
// back and read again unchanged and whole; no text, however deep or broken,
// may bring it down.
#include <vector>

#include "fuzz_support.h"
#include "issue_reporting_sentry/support_report.h"

using namespace marrowby;
using namespace marrowby::issue_reporting_sentry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const SupportReportQueueText read = read_support_report_queue(fuzz::as_text(data, size));
  if (read.entries.empty()) return 0;
  OrderedJson array = OrderedJson::array();
  for (const auto& entry : read.entries) array.push_back(queued_support_report_to_json(entry));
  for (const std::string& written : {dump_pretty(array), dump_compact(array)}) {
    const SupportReportQueueText again = read_support_report_queue(written);
    fuzz::require(!again.damaged, "written entries read whole");
    fuzz::require(again.entries == read.entries, "written entries read back unchanged");
  }
  return 0;
}
