// Renders the metrics page: the machine's families as korvantis_metrics.h decides them, then
// the exporter's own figures, named here.
#include "exporter_metrics.h"

namespace {

void _append(const Metrics_Family &family, void *page)
{
   metrics_family_text(*static_cast<std::string *>(page), family);
}

Metrics_Family _own(std::string_view name, std::string_view type, std::string_view help)
{
   Metrics_Family family;
   family.name = name;
   family.type = type;
   family.help = help;
   return family;
}

}  // namespace

std::string exporter_metrics_render(const Exporter_View &view)
{
   std::string page;
   page.reserve(16384);
   Metrics_Family up = _own("korvantis_up", "gauge",
                            "1 while the daemon runs and its live log is read and current; 0 "
                            "withdraws every state series.");
   metrics_sample(up, {}, uint64_t(view.up ? 1 : 0));
   metrics_family_text(page, up);
   if (view.up && view.machine) metrics_machine_write(*view.machine, {}, _append, &page);

   Metrics_Family age =
      _own("korvantis_exporter_newest_record_age_seconds", "gauge",
           "Seconds since the newest full pass the exporter has read from the live log.");
   if (view.record_age >= 0) metrics_sample(age, {}, view.record_age);
   metrics_family_text(page, age);
   Metrics_Family restarts =
      _own("korvantis_exporter_follow_restarts_total", "counter",
           "Times the follower started over on a new live log (rotation, replacement) "
           "or saw the daemon start again.");
   metrics_sample(restarts, {}, view.follow_restarts);
   metrics_family_text(page, restarts);
   Metrics_Family errors = _own("korvantis_exporter_log_errors_total", "counter",
                                "Times the live log was found corrupt or unreadable.");
   metrics_sample(errors, {}, view.log_errors);
   metrics_family_text(page, errors);
   Metrics_Family scrape = _own("korvantis_exporter_scrape_duration_seconds", "summary",
                                "Time taken to build the metrics page of earlier scrapes.");
   metrics_sample(scrape, {}, view.scrape_seconds, "_sum");
   metrics_sample(scrape, {}, view.scrapes, "_count");
   metrics_family_text(page, scrape);
   return page;
}
