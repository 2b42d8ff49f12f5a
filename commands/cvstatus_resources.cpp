// cvstatus's texts of a machine's hardware (consumable resources, adapters,
// switch networks, multi-chip modules) and the three listings built from
// them: adapters (-a), consumable resources (-R) and modules (-M).
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "util/Catalog.h"
#include "util/Printer.h"
#include "config/CvAdapterManager.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvMachine.h"
#include "config/CvMcm.h"
#include "config/CvSwitchAdapter.h"
#include "cvstatus.h"

namespace {

// Builds texts from a machine's adapters, networks, resources and modules, and prints the listings
// made of them. DisplayAdapterLongFormat walks a machine directly, while the resource and module
// listings work on records filled beforehand and print a single message when no record has
// anything to show. While resource_texts adds marks to names it also sets flags in ResourceMarks,
// which DisplayMachineResourceFormat later turns into footnotes. Repeated adapter and resource
// texts are dropped here, and the rest keep their order of first appearance.
void add_once(std::vector<std::string>& texts, const std::string& t) {
    if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
}

bool listed(const std::vector<std::string>& names, const char* name) {
    for (const std::string& n : names)
        if (strcasecmp(n.c_str(), name) == 0) return true;
    return false;
}

// The members of every aggregate adapter, or the machine's own adapters
// when it has none.
std::vector<CvAdapter*> switch_candidates(CvMachine& m) {
    // Both lists are filled in one pass, because only at its end is it known whether the machine
    // has an aggregate.
    std::vector<CvAdapter*> own, members;
    struct Collect : AdapterFunctor {
        explicit Collect(std::vector<CvAdapter*>& out) : AdapterFunctor(string("collect")), out_(out) {}
        int operator()(CvSwitchAdapter* a) override {
            out_.push_back(a);
            return 1;
        }
        std::vector<CvAdapter*>& out_;
    } collect(members);
    // Once one aggregate is seen, only members are returned: plain adapters beside it are left
    // out, and an aggregate without members gives an empty result.
    bool aggregate = false;
    MachineResources::adapter_iterator it;
    for (CvAdapter* a = m.resources().getFirstAdapter(it); a; a = m.resources().getNextAdapter(it)) {
        own.push_back(a);
        if (!a->isType(CV_AggregateAdapterType)) continue;
        aggregate = true;
        static_cast<CvAdapterManager*>(a)->traverse(collect);
    }
    return aggregate ? members : own;
}

// The name column of the resource and module listings: a "#" marks a
// machine whose startd is down; without -W the column holds 30 characters.
std::string marked_name(const MACH_STATUS_SHORT& r, bool widen) {
    // A name of 30 characters is printed whole; one of 31 is cut to 29 plus "-", which makes 30
    // again.
    if (r.startd_avail) return r.name.size() >= 31 && !widen ? r.name.substr(0, 29) + "-" : r.name;
    // The "#" takes one column, so the limit is one lower: 29 characters plus "#" fit, and a name
    // of 30 becomes 28 plus "-#".
    return r.name.size() >= 30 && !widen ? r.name.substr(0, 28) + "-#" : r.name + "#";
}

void no_machine_uses(const char* what) {
    dprintfx(CMD_MSG, 17, 209, "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n",
             "cvstatus", what);
}

// Only pads; a text already at or over the width is returned uncut.
std::string padded(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

}  // namespace

// Gives name(type,interface), and for a switch adapter also the network id and readiness, as in
// "a0(t,i0,5,NOT READY)". The type test has to come before the cast.
std::string adapter_text(const CvAdapter& a) {
    std::string t = std::string(a.adapterName().data()) + "(" + a.networkType().data() + "," + a.interfaceName().data();
    if (a.isType(CV_SwitchAdapterType)) {
        const auto& s = static_cast<const CvSwitchAdapter&>(a);
        t += "," + std::to_string(s.networkId()) + (s.isReady() ? ",READY" : ",NOT READY");
    }
    return t + ")";
}

// Lists each network once with 1 if at least one of its adapters is ready, else 0. Adapters on
// network 5 (not ready), 5 (ready) and 7 (not ready) give "5:1,7:0".
std::string MachineConnectivityInfo(CvMachine& m) {
    std::vector<std::pair<unsigned long long, int>> networks;
    for (CvAdapter* a : switch_candidates(m)) {
        if (!a->isType(CV_SwitchAdapterType) || a->isType(CV_AsymmetricStripedAdapterType)) continue;
        const auto* s = static_cast<const CvSwitchAdapter*>(a);
        auto found =
            std::find_if(networks.begin(), networks.end(), [s](const auto& n) { return n.first == s->networkId(); });
        // A known network is only ever raised to 1. A later adapter that is not ready must not
        // reset it.
        if (found == networks.end())
            networks.emplace_back(s->networkId(), s->isReady() ? 1 : 0);
        else if (s->isReady())
            found->second = 1;
    }
    std::string out;
    for (const auto& n : networks)
        out += (out.empty() ? "" : ",") + std::to_string(n.first) + ":" + std::to_string(n.second);
    return out;
}

// Without a cluster object the list is empty, and resource_texts then puts "*" on each name it
// looks up.
std::vector<std::string> schedule_by_resources() {
    std::vector<std::string> names;
    if (CvCluster* cluster = CvConfig::this_cluster) {
        const Vector<string>& list = cluster->get_schedule_by_resources();
        for (int i = 0; i < list.size(); ++i) names.push_back(list[i].data());
    }
    return names;
}

// Gives one "name(available,total)" text per resource. Flags in marks are set but never cleared
// here, so one object can gather them over several machines.
std::vector<std::string> resource_texts(CvMachine& m, const std::vector<std::string>& schedule_by,
                                        ResourceMarks& marks) {
    std::vector<std::string> texts;
    const RSetSupportType rset = m.get_rset_support_type_const();
    CvResourceList& list = m.resources().resourceList();
    CvResourceList::cursor_t cursor;
    for (CvResource* r = list.getFirstResource(cursor); r; r = list.getNextResource(cursor)) {
        const char* name = r->name().data();
        // With these support types the CPU resource shows lists of CPUs in place of two amounts.
        // The continue also skips the "*" and "+" marks. Without a CPU manager it is treated like
        // other resources.
        if ((rset == RSET_MCM_AFFINITY || rset == RSET_CONS_CPUS) && strcasecmp(name, "ConsumableCpus") == 0 &&
            m.getCpuManager()) {
            const CpuManager& cpus = *m.getCpuManager();
            add_once(texts, std::string(name) + "(" + cpus.availCpusBArray().output_short_vector().data() + "," +
                                cpus.cpus().output_short_vector().data() + ")");
            continue;
        }
        // "*" is added before "+", so a resource with both reads "name*+(100,200)".
        std::string marked = name;
        if (!listed(schedule_by, name)) {
            marked += "*";
            marks.not_scheduled = true;
        }
        if (r->allWord()) {
            marked += "+";
            marks.from_startd = true;
        }
        add_once(texts, marked + "(" + std::to_string(r->availableReal()) + "," + std::to_string(r->initial()) + ")");
    }
    return texts;
}

// One line per module, numbered from 0 by its place in the walk and followed by its adapters'
// names: "MCM0: CPUs(...) a0 a1". The result is empty without MCM affinity or a module manager.
std::string mcm_text(CvMachine& m) {
    const McmManager* mcms = m.getMcmManager();
    if (m.get_rset_support_type_const() != RSET_MCM_AFFINITY || !mcms) return "";
    std::string text;
    McmManager::iterator it;
    int index = 0;
    for (CvMcm* mcm = mcms->getFirstMCM(it); mcm; mcm = mcms->getNextMCM(it), ++index) {
        text += "MCM" + std::to_string(index) + ": CPUs(" + static_cast<string>(*mcm).data() + ")";
        for (CvSwitchAdapter* a : mcm->adapters()) text += std::string(" ") + a->adapterName().data();
        text += "\n";
    }
    return text;
}

void DisplayAdapterLongFormat(CvMachine& m) {
    std::vector<std::string> entries;
    MachineResources::adapter_iterator it;
    for (CvAdapter* a = m.resources().getFirstAdapter(it); a; a = m.resources().getNextAdapter(it)) {
        // Skipping a nameless adapter also skips its members if it is an aggregate.
        if (a->adapterName().length() == 0) continue;
        std::string entry = adapter_text(*a) + "\n";
        if (a->isType(CV_AggregateAdapterType)) {
            struct Members : AdapterFunctor {
                explicit Members(std::string& out) : AdapterFunctor(string("members")), out_(out) {}
                int operator()(CvSwitchAdapter* member) override {
                    out_ += adapter_text(*member) + "\n";
                    return 1;
                }
                std::string& out_;
            } members(entry);
            static_cast<CvAdapterManager*>(a)->traverse(members);
        }
        // For an aggregate the entry is a block with its member lines, so only a block equal in
        // full counts as a repeat.
        add_once(entries, entry);
    }
    std::string list;
    for (const std::string& e : entries) {
        // Stops before an entry that would take the list past 8190 characters, so no entry is cut
        // in the middle.
        if (list.size() + e.size() > 8190) break;
        list += e;
    }
    DisplayMachineSeparator();
    dprintfx(D_ALWAYS, "%s\n", m.name.data());
    if (list.empty())
        dprintfx(CMD_MSG, 17, 252, "No adapter found\n\n");
    else
        dprintfx(D_ALWAYS, "%s\n", list.c_str());
}

void DisplayMachineResourceFormat(const std::vector<MACH_STATUS_SHORT>& records, const ResourceMarks& marks,
                                  int widen) {
    const bool any = std::any_of(records.begin(), records.end(),
                                 [](const MACH_STATUS_SHORT& r) { return !r.consumable_res.empty(); });
    if (!any) {
        no_machine_uses("consumable resources");
        return;
    }
    DISPLAY_RECORD name{}, resources{};
    set_disp_rec(&name, "Machine", 17, 227, 30);
    set_disp_rec(&resources, "Consumable Resource(Available, Total)", 17, 228, -49);
    // Measures the names as the rows will print them when widened, "#" included. Without widen,
    // marked_name already keeps to the 30 columns set above.
    if (widen)
        for (const MACH_STATUS_SHORT& r : records) resize_disp_rec(&name, marked_name(r, true).c_str());
    const char* name_title = disp_rec_title(&name);
    const char* resources_title = disp_rec_title(&resources);
    // Both columns are sized against their titles before anything is printed, since header,
    // separator and rows share the same two records.
    resize_disp_rec(&name, name_title);
    resize_disp_rec(&resources, resources_title);
    string cell;
    print_with_width(cell, &name, name_title, LEFT_ADJUSTED);
    // Copied out at once because the next call reuses cell.
    std::string header = cell.data();
    print_with_width(cell, &resources, resources_title, LEFT_ADJUSTED);
    header += std::string(" ") + cell.data();
    dprintfx(CMD_MSG, 17, 6, "%1$s\n", header.c_str());
    string line;
    const char* dash = cv_catgets(17, 214, "-");
    print_separator(line, &name, dash);
    std::string separator = line.data();
    print_separator(line, &resources, dash);
    separator += std::string(" ") + line.data();
    dprintfx(CMD_MSG, 17, 6, "%1$s\n", separator.c_str());
    // Starts from the caller's flag and is raised by any printed row whose startd is down, so a
    // "#" in the list gets its footnote.
    bool startd_down = marks.startd_down;
    for (const MACH_STATUS_SHORT& r : records) {
        print_with_width(cell, &name, marked_name(r, widen).c_str(), LEFT_ADJUSTED);
        // Resources are padded to 49 columns but not cut; a longer text runs on to the right.
        const std::string row = std::string(cell.data()) + " " + padded(r.consumable_res, 49);
        dprintfx(CMD_MSG, 17, 6, "%1$s\n", row.c_str());
        startd_down = startd_down || !r.startd_avail;
    }
    const bool notes = marks.not_scheduled || marks.from_startd || marks.generated || startd_down;
    // The blank line sets the footnotes apart and is left out when there are none.
    if (notes) dprintfx(D_ALWAYS, "\n");
    if (marks.not_scheduled)
        dprintfx(CMD_MSG, 17, 111,
                 "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
    if (marks.from_startd)
        dprintfx(CMD_MSG, 17, 114,
                 "Resources with \"+\" appended to their names have the Total value reported from Startd.\n");
    if (marks.generated)
        dprintfx(CMD_MSG, 17, 154, "Resources with \"<\" appended to their names were created automatically.\n");
    if (startd_down)
        dprintfx(CMD_MSG, 17, 112, "Corv_startd daemons of machines with \"#\" appended to their names are down.\n");
}

void DisplayMCMFormat(const std::vector<MACH_STATUS_SHORT>& records) {
    const bool any =
        std::any_of(records.begin(), records.end(), [](const MACH_STATUS_SHORT& r) { return !r.mcms.empty(); });
    if (!any) {
        no_machine_uses("MCMs");
        return;
    }
    dprintfx(D_ALWAYS, "Machine               MCM details \n");
    dprintfx(D_ALWAYS, "--------------------- -------------------------------------------------\n");
    // Once one record has module text, every record is printed, those without it by name and an
    // empty line. The name has its own line because the text may span several.
    for (const MACH_STATUS_SHORT& r : records) {
        dprintfx(D_ALWAYS, "%s\n", marked_name(r, false).c_str());
        dprintfx(D_ALWAYS, "%s\n", r.mcms.c_str());
    }
}
