// cvstatus's counting listings: the machines per super node, per super
// segment, shuffle-exchange segment and sector, and the cluster's energy
// coefficients.
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "util/Printer.h"
#include "config/CvMachine.h"
#include "cvstatus.h"

namespace {

// Counts `m` in the slot of `number`; a number without a slot (any
// negative one, or one past the last slot) counts nowhere.
void count_in(std::vector<SUPER_STATUS>& slots, const char* prefix, int number, const CvMachine& m) {
    // The number is itself the index, so a vector of 4 slots counts 0 to 3. The vector is not
    // grown here and must have its size before counting starts.
    if (number < 0 || number >= static_cast<int>(slots.size())) return;
    SUPER_STATUS& slot = slots[number];
    // The name is set on the first count. A slot whose group is still empty has had no machine,
    // and print_slots relies on this to skip it.
    if (slot.group.empty()) {
        char name[32];
        snprintf(name, sizeof name, "%s%03d", prefix, number);
        slot.group = name;
    }
    ++slot.machs_num;
    // This comparison is case-sensitive and takes the state as the machine gives it, not the
    // reworded one of the status record.
    if (std::string(m.get_startd_state().data()) == "Idle") ++slot.idle_machs;
}

// With a ceiling of 999999, -5 becomes 0 and 1000000 becomes 999999.
int capped(int v, int ceiling) { return v < 0 ? 0 : std::min(v, ceiling); }

struct Columns {
    DISPLAY_RECORD group{}, machs{}, idle{};
};

std::string cell(const DISPLAY_RECORD& column, const std::string& text) {
    string out;
    print_with_width(out, &column, text.c_str(), LEFT_ADJUSTED);
    return out.data();
}

void print_slots(Columns& c, const std::vector<SUPER_STATUS>& slots, int ceiling) {
    std::string header;
    // The columns are sized to their titles before the header is built, because the rows below are
    // laid out with the same records.
    for (DISPLAY_RECORD* column : {&c.group, &c.machs, &c.idle}) resize_disp_rec(column, disp_rec_title(column));
    header = cell(c.group, disp_rec_title(&c.group)) + " " + cell(c.machs, disp_rec_title(&c.machs)) + "\t" +
             cell(c.idle, disp_rec_title(&c.idle));
    dprintfx(CMD_MSG, 17, 6, "%1$s\n", header.c_str());
    for (const SUPER_STATUS& s : slots) {
        if (s.group.empty()) continue;
        const std::string row = cell(c.group, s.group) + " " +
                                cell(c.machs, std::to_string(capped(s.machs_num, ceiling))) + "\t" +
                                cell(c.idle, std::to_string(capped(s.idle_machs, ceiling)));
        dprintfx(CMD_MSG, 17, 6, "%1$s\n", row.c_str());
    }
}

}  // namespace

void TopologyCounts::count_super_node(const CvMachine& m) {
    count_in(super_nodes, "supernode_", m.get_super_node(), m);
}

// Positions 0, 1 and 2 must keep the order of the rows table in DisplayAcrossSuperFormat, which
// pairs each title with its counts by index alone.
void TopologyCounts::count_across(const CvMachine& m) {
    count_in(across[0], "segment_", m.get_super_segment(), m);
    count_in(across[1], "shuffle_", m.get_shuffle_exchange_segment(), m);
    count_in(across[2], "sector_", m.get_sector(), m);
}

void DisplaySuperFormat(const TopologyCounts& counts) {
    Columns c;
    set_disp_rec(&c.group, "Supernode", 17, 296, 20);
    set_disp_rec(&c.machs, "NMachs", 17, 300, 6);
    set_disp_rec(&c.idle, "Idle", 17, 301, 6);
    // The ceiling is the largest number that fits the six-character count columns.
    print_slots(c, counts.super_nodes, 999999);
}

void DisplayAcrossSuperFormat(const TopologyCounts& counts) {
    const struct {
        const char* title;
        int number;
    } rows[] = {{"SuperSegment", 297}, {"ShuffleExSegment", 298}, {"Sector", 299}};
    for (int row = 0; row < 3; ++row) {
        // Made anew for each table because print_slots resizes the columns it is given. A table
        // without machines still prints its header.
        Columns c;
        set_disp_rec(&c.group, rows[row].title, 17, rows[row].number, 20);
        set_disp_rec(&c.machs, "NMachs", 17, 300, 6);
        set_disp_rec(&c.idle, "Idle", 17, 301, 6);
        print_slots(c, counts.across[row], 999999999);
    }
}

void DisplayEnergyCoeffsStatusShort(const std::vector<ENERGY_COEFFICIENTS>& table) {
    std::string text;
    char line[256];
    for (const ENERGY_COEFFICIENTS& e : table) {
        // The frequency is taken as a whole number of kHz.
        const double ghz = std::clamp(std::trunc(e.power_frequency) / 1000000.0, 0.0, 9.0);
        // 2300000 prints as 2.30, while 9500000 is held at the upper bound and prints as 9.00.
        snprintf(line, sizeof line, "Frequency: %.2f GHZ\n", ghz);
        text += line;
        // Reuses the buffer, so the frequency line must already be in text. Very large
        // coefficients would be cut at the buffer's size, not written past it.
        snprintf(line, sizeof line, "Coefficients: A = %.2f  B = %.2f  C = %.2f  D = %.2f  E = %.2f  F = %.2f\n\n",
                 e.power_factor_a, e.power_factor_b, e.power_factor_c, e.power_factor_d, e.power_factor_e,
                 e.power_factor_f);
        text += line;
    }
    text += "\n";
    // The whole table goes out in one call, passed as an argument so that its content is not read
    // as a format.
    dprintfx(CMD_MSG, 17, 6, "%1$s\n", text.c_str());
}
