// cvclass's listings: the standard table of the classes with their CPU
// limits and slots, the notes on slots held by MAX_STARTERS or MAXJOBS, and
// the long listing of a class.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util/Catalog.h"
#include "util/Printer.h"
#include "job/CvQueryClasses.h"
#include "cvclass.h"
#include "cvq.h"

namespace {

std::string cell(const DISPLAY_RECORD& rec, const std::string& text, int adjust) {
    string out;
    print_with_width(out, &rec, text.c_str(), adjust);
    return out.data();
}

std::string slots_text(int n, int widen) {
    if (n < 0) n = 0;
    if (n > 9999 && !widen) return "9999+";
    return std::to_string(n);
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    for (const std::string& n : names)
        if (n == name) return true;
    return false;
}

// "a", "b" and "c" as the notes name them.
std::string quoted_names(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "\"" : ", \"") + n + "\"";
    return out;
}

void print_row(const std::string& text) { dprintfx(CMD_MSG, 7, 11, "%1$s\n", text.c_str()); }

}  // namespace

std::string RemoveQuotes(const char* text) {
    if (!text) return "";
    std::string t = text;
    if (t.empty() || t[0] != '"') return t;
    t.erase(0, 1);
    if (std::strlen(text) >= 2 && !t.empty() && t.back() == '"') t.pop_back();
    return t;
}

std::string cpu_limit_text(long seconds) {
    if (seconds < 0) return "undefined";
    if (seconds > 2147483646) return "unlimited";
    char text[64];
    const long days = seconds / 86400, rest = seconds % 86400;
    if (days > 0)
        snprintf(text, sizeof text, "%ld+%02ld:%02ld:%02ld", days, rest / 3600, rest / 60 % 60, rest % 60);
    else
        snprintf(text, sizeof text, "%02ld:%02ld:%02ld", rest / 3600, rest / 60 % 60, rest % 60);
    return text;
}

void ClassListing::init_default_disp_recs() {
    const struct {
        const char* title;
        int number, width;
    } specs[DSP_STD_COUNT] = {
        {"Name", 64, 15},       {"MaxJobCPU", 65, 14},    {"MaxProcCPU", 67, 14}, {"Free", 69, 5},
        {"Max", 71, 5},         {"Description", 73, -21}, {" ", 74, 15},          {"d+hh:mm:ss", 66, 14},
        {"d+hh:mm:ss", 68, 14}, {"Slots", 70, 5},         {"Slots", 72, 5},       {" ", 74, -21},
    };
    for (int i = 0; i < DSP_STD_COUNT; ++i) set_disp_rec(&recs_[i], specs[i].title, 7, specs[i].number, specs[i].width);
}

std::string ClassListing::FormatClassShortRecord(int show, const CLASS_STD_RECORD& r) {
    std::string name = r.class_name == "data_stage" ? "*" + r.class_name : r.class_name;
    std::string comment = RemoveQuotes(r.class_comment.c_str());
    if (!widen_) {
        if (name.size() > 15) name = name.substr(0, 14) + "-";
        if (comment.size() > 256) comment = comment.substr(0, 255) + "-";
    }
    const std::string free = slots_text(r.available_slots, widen_), max = slots_text(r.maximum_slots, widen_);
    if (show == SHOW_SIZING) {
        resize_disp_rec(&recs_[DSP_STD_NAME], name.c_str());
        resize_disp_rec(&recs_[DSP_STD_FREE_SLOTS], free.c_str());
        resize_disp_rec(&recs_[DSP_STD_MAX_SLOTS], max.c_str());
        resize_disp_rec(&recs_[DSP_STD_COMMENT], comment.c_str());
        return "";
    }
    return cell(recs_[DSP_STD_NAME], name, LEFT_ADJUSTED) + " " +
           cell(recs_[DSP_STD_MAXJOBCPUS], cpu_limit_text(r.class_job_cpu_limit), RIGHT_ADJUSTED) + " " +
           cell(recs_[DSP_STD_MAXPROCCPUS], cpu_limit_text(r.class_cpu_limit), RIGHT_ADJUSTED) + " " +
           cell(recs_[DSP_STD_FREE_SLOTS], free, RIGHT_ADJUSTED) + " " +
           cell(recs_[DSP_STD_MAX_SLOTS], max, RIGHT_ADJUSTED) + " " +
           cell(recs_[DSP_STD_COMMENT], comment, LEFT_ADJUSTED);
}

void ClassListing::add(const ClassQueryRecord& c) {
    const std::string name = c.name.data();
    if (c.constraints & ClassQueryRecord::MAX_HELD_BY_STARTERS) max_by_starters_.push_back(name);
    if (c.constraints & ClassQueryRecord::FREE_HELD_BY_STARTERS) free_by_starters_.push_back(name);
    if (c.constraints & ClassQueryRecord::FREE_HELD_BY_MAXJOBS) free_by_maxjobs_.push_back(name);
    CLASS_STD_RECORD r;
    r.class_name = name;
    r.class_job_cpu_limit = c.job_cpu_limit;
    r.class_cpu_limit = c.cpu_limit;
    r.available_slots = c.free_slots;
    r.maximum_slots = c.maximum_slots;
    r.class_comment = c.comment.data();
    rows_.push_back(r);
    if (widen_) FormatClassShortRecord(SHOW_SIZING, r);
}

void ClassListing::print_standard() {
    if (rows_.empty()) return;
    DISPLAY_RECORD* recs = recs_;
    for (int i = 0; i < 6; ++i) recs[i + 6].width = recs[i].width;
    for (int line = 0; line < 2; ++line) {
        std::string text;
        for (int i = 0; i < 6; ++i) {
            DISPLAY_RECORD& rec = recs[line * 6 + i];
            const char* title = disp_rec_title(&rec);
            resize_disp_rec(&rec, title);
            text += (i ? " " : "") + cell(rec, title, i == 0 || i == 5 ? LEFT_ADJUSTED : RIGHT_ADJUSTED);
        }
        print_row(text);
    }
    const char* dash = cv_catgets(7, 75, "-");
    std::string separator;
    for (int i = 0; i < 6; ++i) {
        string run;
        print_separator(run, &recs[i], dash);
        separator += (i ? " " : "") + std::string(run.data());
    }
    print_row(separator);
    for (const CLASS_STD_RECORD& r : rows_) print_row(FormatClassShortRecord(SHOW_INFO, r));
}

void ClassListing::print_notes(char** selected) const {
    const struct {
        const std::vector<std::string>* names;
        int one_number, many_number;
        const char *one, *many;
    } groups[] = {
        {&max_by_starters_, 56, 55,
         "\"Maximum Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n",
         "\"Maximum Slots\" values of the classes %1$s are constrained by the MAX_STARTERS limit(s).\n"},
        {&free_by_starters_, 58, 57,
         "\"Free Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n",
         "\"Free Slots\" values of the classes %1$s are constrained by the MAX_STARTERS limit(s).\n"},
        {&free_by_maxjobs_, 60, 59, "\"Free Slots\" value of the class %1$s is constrained by the MAXJOBS limit.\n",
         "\"Free Slots\" values of the classes %1$s are constrained by the MAXJOBS limit(s).\n"},
    };
    bool separated = false;
    for (const auto& g : groups) {
        std::vector<std::string> named;
        if (selected) {
            for (char** w = selected; *w; ++w)
                if (contains(*g.names, *w) && !contains(named, *w)) named.push_back(*w);
        } else {
            named = *g.names;
        }
        if (named.empty()) continue;
        if (!separated) {
            dprintfx(CMD_MSG, 14, 368, "%1$s\n", std::string(80, '-').c_str());
            separated = true;
        }
        const std::string list = quoted_names(named);
        if (named.size() == 1)
            dprintfx(CMD_MSG, 7, g.one_number, g.one, list.c_str());
        else
            dprintfx(CMD_MSG, 7, g.many_number, g.many, list.c_str());
    }
}
