// cvstatus's cluster listings: the summary and the unavailable and absent
// machines.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "config/CvMachine.h"
#include "job/ClusterStatusRecord.h"
#include "cvq.h"
#include "cvstatus.h"
#include "util/Printer.h"

// Totals are copied straight from the record; only the unavailable machines are walked to tally
// daemon states. Each walked machine adds one entry to unavailable_names, unavailable_schedd and
// unavailable_startd, so index i means the same machine in all three. DisplayClusterLongFormat
// relies on that, so a path that skips one push would shift the columns.
ClusterStatus CreateClusterStatus(const ClusterStatusRecord& cluster) {
    ClusterStatus c;
    c.total_machine = cluster.machines.size();
    c.absent_machine = cluster.absent.size();
    for (int i = 0; i < cluster.absent.size(); ++i) c.absent_names.push_back(cluster.absent[i].data());
    c.schedd_total = cluster.schedd_total;
    c.schedd_avail = cluster.schedd_avail;
    c.job_steps_in_queue = cluster.steps_in_queue;
    c.startd_total = cluster.startd_total;
    c.startd_avail = cluster.startd_avail;
    c.tasks_running = cluster.tasks_running;
    c.central_manager = cluster.central_manager.data();
    for (CvMachine* m : cluster.unavailable()) {
        const CvMachine::StatusCounts& counts = m->status();
        const int schedd = counts.schedd_state;
        const bool schedd_here = m->get_schedd_runs_here();
        const bool startd_here = m->get_startd_runs_here();
        // The state is copied into a std::string so that the comparisons below and the later
        // startd_state_text call all work on the same text.
        const std::string startd = m->get_startd_state().data();
        if (startd_here) {
            // A "Drain" startd is split by its tasks: with 3 tasks running it counts as draining,
            // with 0 as drained.
            const bool running = counts.tasks_running > 0;
            // The comparison ignores case. A state that matches none of the four words raises no
            // counter, but the machine is still listed below.
            if (strcasecmp(startd.c_str(), "Down") == 0) ++c.startd_down;
            else if (strcasecmp(startd.c_str(), "Drain") == 0) running ? ++c.startd_draining : ++c.startd_drained;
            else if (strcasecmp(startd.c_str(), "Flush") == 0) ++c.startd_flush;
            else if (strcasecmp(startd.c_str(), "Suspend") == 0) ++c.startd_suspend;
        }
        // Code 0 is a known schedd state without a counter, so such a machine adds to no schedd
        // column of the summary.
        if (schedd_here) {
            if (schedd == 2) ++c.schedd_draining;
            else if (schedd == 7) ++c.schedd_down;
            else if (schedd == 1) ++c.schedd_drained;
        }
        c.unavailable_names.push_back(m->name.data());
        // Only these four codes are handed to schedd_state_word; a code such as 5 is listed as
        // "Unknown". A daemon that does not run on the machine is listed as "NC", whatever its
        // code or state says.
        const bool known = schedd == 0 || schedd == 1 || schedd == 2 || schedd == 7;
        c.unavailable_schedd.push_back(schedd_here ? (known ? schedd_state_word(schedd) : "Unknown") : "NC");
        c.unavailable_startd.push_back(startd_here ? startd_state_text(startd, counts.tasks_running) : "NC");
    }
    return c;
}

namespace {

// Clamps to nine digits so that a number always fits a column of 10 with at least one space before
// it: -5 becomes 0 and 1500000000 becomes 999999999.
int shown(int v) { return v < 0 ? 0 : (v > 999999999 ? 999999999 : v); }

// Pads on the left, so right(10, 42) is eight spaces and "42". The width is a minimum: a longer
// number pushes the column out and is not cut to it. The buffer holds at most 31 characters of
// text.
std::string right(int width, long long v) {
    char text[32];
    snprintf(text, sizeof text, "%*lld", width, v);
    return text;
}

// Pads on the right, so that whatever follows the number starts in the same place on each line.
std::string left(int width, long long v) {
    char text[32];
    snprintf(text, sizeof text, "%-*lld", width, v);
    return text;
}

// A title right-aligned in its column of 10, the column widened to it.
std::string titled(const char* text, int number) {
    DISPLAY_RECORD rec{};
    set_disp_rec(&rec, text, 17, number, 10);
    const char* t = disp_rec_title(&rec);
    resize_disp_rec(&rec, t);
    // The unqualified string is not std::string but the type print_with_width fills, so the result
    // is copied out through data().
    string out;
    print_with_width(out, &rec, t, RIGHT_ADJUSTED);
    return out.data();
}

}  // namespace

// The names are compared exactly, case included. If they differ, the active one is reported as the
// alternate that is serving.
void central_manager_lines(const std::string& active_cm, const std::string& defined_cm) {
    if (active_cm != defined_cm) {
        dprintfx(CMD_MSG, 35, 104, "The Central Manager is defined on %1$s, but is unusable\n", defined_cm.c_str());
        dprintfx(CMD_MSG, 35, 105, "Alternate Central Manager is serving from %s\n", active_cm.c_str());
        // Gives this branch the blank line that the other one carries as the second line end of
        // its message.
        dprintfx(D_ALWAYS, "\n");
    } else {
        dprintfx(CMD_MSG, 17, 77, "The Central Manager is defined on %1$s\n\n", active_cm.c_str());
    }
}

void DisplayClusterShortFormat(const ClusterStatus& c, const std::string& active_cm, const std::string& defined_cm) {
    // The active count is the total without the absent machines: 10 machines with 2 absent print
    // as 8/10. The difference is clamped as well, so it cannot show below 0.
    std::string first = "Active" + right(10, shown(c.total_machine - c.absent_machine)) + "/" +
                        std::to_string(shown(c.total_machine)) + "\n";
    first += "Schedd" + right(10, shown(c.schedd_avail)) + "/" + left(10, shown(c.schedd_total)) +
             right(10, shown(c.job_steps_in_queue)) + " job steps\n";
    first += "Startd" + right(10, shown(c.startd_avail)) + "/" + left(10, shown(c.startd_total)) +
             right(10, shown(c.tasks_running)) + " running tasks\n\n";
    // The finished block is passed as an argument and not as the format, so a percent sign in it
    // would be printed as it is.
    dprintfx(CMD_MSG, 17, 6, "%1$s\n", first.c_str());
    central_manager_lines(active_cm, defined_cm);
    // The titles are built before any number because their final widths set the widths of the
    // counts. The first three serve both the Startd and the Schedd rows.
    const std::string down = titled("Down", 255), drained = titled("Drained", 256), draining = titled("Draining", 257);
    const std::string flush = titled("Flush", 258), suspend = titled("Suspend", 259);
    // The width comes from the finished title, so under a title of 12 characters the count is
    // right-aligned to 12.
    auto count = [](const std::string& column, int v) { return right(static_cast<int>(column.size()), shown(v)); };
    std::string second = "Absent:" + right(10, shown(c.absent_machine)) + "\n";
    second += "Startd: " + down + " " + drained + " " + draining + " " + flush + " " + suspend + "\n";
    // The eight spaces match the length of "Startd: " and "Schedd: ", which keeps each count under
    // its title.
    second += "        " + count(down, c.startd_down) + " " + count(drained, c.startd_drained) + " " +
              count(draining, c.startd_draining) + " " + count(flush, c.startd_flush) + " " +
              count(suspend, c.startd_suspend) + "\n";
    second += "Schedd: " + down + " " + drained + " " + draining + "\n";
    second += "        " + count(down, c.schedd_down) + " " + count(drained, c.schedd_drained) + " " +
              count(draining, c.schedd_draining) + "\n";
    dprintfx(CMD_MSG, 17, 6, "%1$s\n", second.c_str());
}

void DisplayClusterLongFormat(const ClusterStatus& c, const std::string& active_cm, const std::string& defined_cm,
                              int widen) {
    DISPLAY_RECORD name{};
    set_disp_rec(&name, "Name", 17, 260, 25);
    // Without widen the names do not affect the column, which starts at 25. All resizing has to
    // happen before the header is printed, or the header and the rows would use different widths.
    if (widen)
        for (const std::string& n : c.unavailable_names) resize_disp_rec(&name, n.c_str());
    DISPLAY_RECORD state{};
    set_disp_rec(&state, "", 17, -1, 8);
    std::string text;
    if (!c.unavailable_names.empty()) {
        const char* t = disp_rec_title(&name);
        // The title may widen the column even when widen is 0.
        resize_disp_rec(&name, t);
        string out;
        print_with_width(out, &name, t, LEFT_ADJUSTED);
        // "schedd" and the three spaces after it make 9 characters: the 8 of the state column and
        // the one space that each row puts behind it.
        text += std::string(out.data()) + " schedd   startd\n";
        // The names set the number of rows; the two state vectors are indexed without a check and
        // must be as long.
        for (size_t i = 0; i < c.unavailable_names.size(); ++i) {
            // The same buffer takes every cell, so its text is appended to the listing before the
            // next print.
            print_with_width(out, &name, c.unavailable_names[i].c_str(), LEFT_ADJUSTED);
            text += std::string(out.data()) + " ";
            print_with_width(out, &state, c.unavailable_schedd[i].c_str(), LEFT_ADJUSTED);
            text += std::string(out.data()) + " ";
            print_with_width(out, &state, c.unavailable_startd[i].c_str(), LEFT_ADJUSTED);
            text += std::string(out.data()) + " \n";
        }
        text += "\n";
    }
    if (!c.absent_names.empty()) {
        text += std::to_string(c.absent_names.size()) + " machines are absent:\n";
        for (const std::string& n : c.absent_names) text += "    " + n + "\n";
        text += "\n";
    }
    // With no unavailable and no absent machine the text is empty, and only the line end of the
    // format is printed before the central manager lines.
    dprintfx(CMD_MSG, 17, 6, "%1$s\n", text.c_str());
    central_manager_lines(active_cm, defined_cm);
}
