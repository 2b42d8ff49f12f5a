// cvstatus's machine listings: the standard table, the -f table and the
// -r rows, each line through message (17, 6).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cvq.h"
#include "cvstatus.h"
#include "util/Printer.h"

namespace {

struct ShortColumns {
    DISPLAY_RECORD name, schedd, inq, act, startd, run, load, idle, arch, opsys;
};

void init_short_columns(ShortColumns& c, bool wide) {
    set_disp_rec(&c.name, "Name", 17, 215, 25);
    set_disp_rec(&c.schedd, "Schedd", 17, 216, 6);
    set_disp_rec(&c.inq, "InQ", 17, 217, wide ? 6 : 4);
    set_disp_rec(&c.act, "Act", 17, 218, wide ? 6 : 3);
    set_disp_rec(&c.startd, "Startd", 17, 219, 6);
    set_disp_rec(&c.run, "Run", 17, 220, wide ? 6 : 3);
    set_disp_rec(&c.load, "LdAvg", 17, 221, 5);
    set_disp_rec(&c.idle, "Idle", 17, 222, 4);
    set_disp_rec(&c.arch, "Arch", 17, 223, 9);
    set_disp_rec(&c.opsys, "OpSys", 17, 224, 9);
}

// Appends the text in its column, with one blank before all but the first.
void cell(std::string& line, const DISPLAY_RECORD* rec, const char* text, int adjust) {
    string out;
    print_with_width(out, rec, text, adjust);
    if (!line.empty()) line += " ";
    line += out.data();
}

void title(std::string& line, DISPLAY_RECORD* rec) {
    const char* t = disp_rec_title(rec);
    resize_disp_rec(rec, t);
    cell(line, rec, t, LEFT_ADJUSTED);
}

std::string number(long long v) { return std::to_string(v); }

int capped(int v) { return v < 0 ? 0 : (v > 999999 ? 999999 : v); }

}  // namespace

std::string load_text(double load) {
    if (load < 0) load = 0;
    if (load > 99999) load = 99999;
    char text[32];
    if (load < 99.99) snprintf(text, sizeof text, "%.2f", load);
    else if (load < 999.9) snprintf(text, sizeof text, "%.1f", load);
    else snprintf(text, sizeof text, "%.0f", load);
    return text;
}

void DisplayShortListing(std::vector<MACH_STATUS_SHORT>& records, const StatusOptions& o) {
    bool wide = false;
    for (const MACH_STATUS_SHORT& r : records)
        wide = wide || r.schedd_jobq > 9999 || r.jobs_scheduled > 999 || r.startd_jobs_running > 999;
    ShortColumns c;
    init_short_columns(c, wide);
    if (o.W_option)
        for (const MACH_STATUS_SHORT& r : records) resize_disp_rec(&c.name, r.name.c_str());
    std::string header;
    for (DISPLAY_RECORD* rec : {&c.name, &c.schedd, &c.inq, &c.act, &c.startd, &c.run, &c.load, &c.idle, &c.arch, &c.opsys})
        title(header, rec);
    print_line(header);
    for (const MACH_STATUS_SHORT& r : records) {
        std::string line;
        cell(line, &c.name, r.name.c_str(), LEFT_ADJUSTED);
        cell(line, &c.schedd, ShortenState(r.schedd_state.c_str()), LEFT_ADJUSTED);
        cell(line, &c.inq, number(capped(r.schedd_jobq)).c_str(), RIGHT_ADJUSTED);
        cell(line, &c.act, number(capped(r.jobs_scheduled)).c_str(), RIGHT_ADJUSTED);
        cell(line, &c.startd, ShortenState(r.startd_state.c_str()), LEFT_ADJUSTED);
        cell(line, &c.run, number(capped(r.startd_jobs_running)).c_str(), RIGHT_ADJUSTED);
        cell(line, &c.load, load_text(r.load_avg).c_str(), LEFT_ADJUSTED);
        const int idle = r.kbd_idle < 0 ? 0 : (r.kbd_idle > 9999 ? 9999 : r.kbd_idle);
        cell(line, &c.idle, number(idle).c_str(), RIGHT_ADJUSTED);
        cell(line, &c.arch, r.arch.c_str(), LEFT_ADJUSTED);
        cell(line, &c.opsys, r.op_sys.c_str(), LEFT_ADJUSTED);
        print_line(line);
    }
}

namespace {

struct CategoryColumn {
    int code;
    DISPLAY_RECORD rec;
};

bool load_large(const std::vector<MACH_STATUS_SHORT>& records) {
    for (const MACH_STATUS_SHORT& r : records)
        if (r.load_avg > 999.99 || r.load_avg < -999.99) return true;
    return false;
}

bool above_int(const std::vector<MACH_STATUS_SHORT>& records, long long MACH_STATUS_SHORT::*field) {
    for (const MACH_STATUS_SHORT& r : records)
        if (r.*field > 2147483647LL) return true;
    return false;
}

DISPLAY_RECORD category_column(int code, const std::vector<MACH_STATUS_SHORT>& records) {
    DISPLAY_RECORD rec{};
    switch (code) {
    case 0x1: set_disp_rec(&rec, "Name", 17, 56, 25); break;
    case 0x2: set_disp_rec(&rec, "ScA", 17, 57, 4); break;
    case 0x4: set_disp_rec(&rec, "StA", 17, 58, 4); break;
    case 0x8: set_disp_rec(&rec, "Schedd", 17, 59, 8); break;
    case 0x10: set_disp_rec(&rec, "Startd", 17, 60, 8); break;
    case 0x20: set_disp_rec(&rec, "InQ", 17, 61, 7); break;
    case 0x40: set_disp_rec(&rec, "Act", 17, 62, 7); break;
    case 0x80: set_disp_rec(&rec, "Run", 17, 63, 7); break;
    case 0x100: set_disp_rec(&rec, "LdAvg", 17, 64, load_large(records) ? 11 : 7); break;
    case 0x200: set_disp_rec(&rec, "Idle", 17, 65, 5); break;
    case 0x400: set_disp_rec(&rec, "OpSys", 17, 66, 8); break;
    case 0x800: set_disp_rec(&rec, "Arch", 17, 67, 8); break;
    case 0x2000: set_disp_rec(&rec, "FreeVMemory", 17, 68, above_int(records, &MACH_STATUS_SHORT::virt_mem) ? 20 : 12); break;
    case 0x4000: set_disp_rec(&rec, "Memory", 17, 69, above_int(records, &MACH_STATUS_SHORT::real_mem) ? 20 : 12); break;
    case 0x8000: set_disp_rec(&rec, "FreeDisk", 17, 70, above_int(records, &MACH_STATUS_SHORT::exe_disk) ? 20 : 12); break;
    case 0x10000: set_disp_rec(&rec, "MaxT", 17, 71, 5); break;
    case 0x20000: set_disp_rec(&rec, "Cpus", 17, 72, 5); break;
    case 0x40000: set_disp_rec(&rec, "CustMetric", 17, 73, 12); break;
    case 0x80000: set_disp_rec(&rec, "ClusterName", 17, 150, 12); break;
    default: break;
    }
    return rec;
}

std::string float_text(double v, bool raw_or_large) {
    char text[40];
    snprintf(text, sizeof text, raw_or_large && v > 999.99 ? "%.2e" : "%.2f", v);
    return text;
}

long long at_least_minus_one(long long v) { return v < 0 ? -1 : v; }
int limited(int v) { return v < 0 ? -1 : (v > 9999 ? 9999 : v); }

// The value of one category; `raw` for the -r rows.
std::string category_value(int code, const MACH_STATUS_SHORT& r, bool raw, bool load_wide) {
    switch (code) {
    case 0x1: return r.name;
    case 0x2: return number(r.schedd_avail);
    case 0x4: return number(r.startd_avail);
    case 0x8: return raw ? r.schedd_state : ShortenState(r.schedd_state.c_str());
    case 0x10: return raw ? r.startd_state : ShortenState(r.startd_state.c_str());
    case 0x20: return number(raw ? r.schedd_jobq : capped(r.schedd_jobq));
    case 0x40: return number(raw ? r.jobs_scheduled : capped(r.jobs_scheduled));
    case 0x80: return number(raw ? r.startd_jobs_running : capped(r.startd_jobs_running));
    case 0x100: return float_text(r.load_avg, raw || load_wide);
    case 0x200: return number(raw ? r.kbd_idle : (r.kbd_idle > 9999 ? 9999 : r.kbd_idle));
    case 0x400: return r.op_sys;
    case 0x800: return r.arch;
    case 0x2000: return number(raw ? r.virt_mem : at_least_minus_one(r.virt_mem));
    case 0x4000: return number(raw ? r.real_mem : at_least_minus_one(r.real_mem));
    case 0x8000: return number(raw ? r.exe_disk : at_least_minus_one(r.exe_disk));
    case 0x10000: return number(raw ? r.max_tasks : limited(r.max_tasks));
    case 0x20000: return number(raw ? r.cpus : limited(r.cpus));
    case 0x40000: return number(r.custom_metric);
    case 0x80000: return r.cluster_name;
    default: return "";
    }
}

}  // namespace

void DisplayUserListing(std::vector<MACH_STATUS_SHORT>& records, const StatusOptions& o) {
    const bool raw = o.display == STATUS_USER_R_FORMAT;
    const bool load_wide = load_large(records);
    if (raw) {
        for (const MACH_STATUS_SHORT& r : records) {
            std::string line;
            for (int i = 0; i < o.format_list_size; ++i)
                line += (i ? "!" : "") + category_value(o.format_list[i], r, true, load_wide);
            print_line(line);
        }
        return;
    }
    std::vector<CategoryColumn> columns;
    for (int i = 0; i < o.format_list_size; ++i)
        columns.push_back({o.format_list[i], category_column(o.format_list[i], records)});
    if (o.W_option)
        for (CategoryColumn& c : columns)
            if (c.code == 0x1 || c.code == 0x80000)
                for (const MACH_STATUS_SHORT& r : records) resize_disp_rec(&c.rec, category_value(c.code, r, false, load_wide).c_str());
    std::string header;
    for (CategoryColumn& c : columns) title(header, &c.rec);
    print_line(header);
    for (const MACH_STATUS_SHORT& r : records) {
        std::string line;
        bool first = true;
        for (CategoryColumn& c : columns) {
            string out;
            print_with_width(out, &c.rec, category_value(c.code, r, false, load_wide).c_str(), LEFT_ADJUSTED);
            line += (first ? "" : " ") + std::string(out.data());
            first = false;
        }
        print_line(line);
    }
}
