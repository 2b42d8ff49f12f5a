// cvclass: the job classes of the cluster as the central manager reports
// them, with their free and maximum slots and the limits that hold them; a
// table of the classes or, with -l, every attribute of each. With -X the
// report is repeated for each cluster of a multicluster. All output goes to
// standard output.
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/CvGetOpt.h"
#include "job/CvJobControl.h"
#include "util/Printer.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvMCluster.h"
#include "job/CvQueryClasses.h"
#include "job/CvQueryJobs.h"
#include "CommandFrame.h"
#include "cmdutil.h"
#include "cvclass.h"

namespace {

const char* const MyName = "cvclass";
const char* const kUsage =
    "%1$s: Usage: cvclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | classlist]\n";

struct ClassOptions {
    int verbose = 0, widen = 0, debug = 0, X_option = 0;
    char** selected = nullptr;
    bool selected_by_c = false;
    SimpleVector<string> cluster_list{0, 5};
};

// Ends the command after the configuration was read.
[[noreturn]] void end_command(int status) {
    release_configuration();
    exit(status);
}

[[noreturn]] void usage(int status) {
    dprintfx(CMD_MSG, 7, 1, kUsage, MyName);
    exit(status);
}

[[noreturn]] void extended_usage() {
    std::string text = std::string(kUsage).substr(0, std::strlen(kUsage) - 1);
    text +=
        "\n\n"
        "                -?  Provides a short usage message.\n\n"
        "                -H  Provides extended help information.\n\n"
        "                -v  Outputs the name of the command, release number, service level,\n"
        "                service level date, and operating system used to build the command.\n\n"
        "                -W  Specifies that the width of columns in tabular output will be\n"
        "                increased to fit widest entry.\n\n"
        "                -l  Specifies that a long listing be generated for each class for\n"
        "                which status is requested. Without it the standard listing is given.\n\n"
        "                -X  List of clusters (or all) where cvclass is to be executed.\n\n"
        "                -c  A blank-delimited list of classes; without one all classes are\n"
        "                queried. -c marks the list when it is combined with -X.\n\n";
    dprintfx(CMD_MSG, 7, 2, text.c_str(), MyName);
    exit(0);
}

// -X: the clusters to report, or the end of the command outside a
// multicluster.
void read_clusters(ClassOptions& o, char** words, bool configured) {
    if (!configured) dprintfx(CMD_MSG, 1, 17, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
    GetClusters(&words, CvConfig::this_cluster, o.cluster_list);
    CvCluster* cluster = CvConfig::this_cluster;
    CvMCluster* record = cluster && cluster->get_multicluster() ? cluster->getMCluster() : nullptr;
    if (!record) {
        dprintfx(CMD_MSG, 17, 138, "%1$s: No multicluster environment found.\n", MyName);
        end_command(0);
    }
    record->rel_ref(nullptr);
    o.X_option = 1;
}

void parse(int argc, char** argv, ClassOptions& o, bool& configured, bool& loaded) {
    CvGetOpt opts(argc, argv, "?HvlDc^X^W");
    bool plain_seen = false;
    for (int letter = 0; opts.next(&letter) != -1;) {
        if (!opts.known()) usage(1);
        switch (letter) {
            case '?': usage(0);
            case 'H': extended_usage();
            case 'v': print_version_line(MyName); exit(0);
            case 'l': o.verbose = 1; break;
            case 'D': o.debug = 1; break;
            case 'W': o.widen = 1; break;
            case 'c': {
                char** words = opts.list();
                free_word_list(o.selected);
                o.selected = words && *words ? GetStrings(&words) : nullptr;
                o.selected_by_c = true;
                break;
            }
            case 'X': {
                if (!loaded) {
                    configured = cv_configuration_loaded();
                    loaded = true;
                }
                read_clusters(o, opts.list(), configured);
                break;
            }
            case '@': {
                if (o.selected_by_c) break;
                if (plain_seen) usage(1);
                plain_seen = true;
                char** words = opts.list();
                o.selected = GetStrings(&words);
                break;
            }
            default: usage(1);
        }
    }
}

// The name the banner gives the local cluster: its multicluster's name.
std::string local_banner_name() {
    CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster || !cluster->get_multicluster()) return "";
    CvMCluster* record = cluster->getMCluster();
    if (!record) return "";
    std::string name = record->name().data();
    record->rel_ref(nullptr);
    return name;
}

// The central manager a pass asks: the local one, or the first of the
// cluster stanza a remote cluster's name selects.
std::string central_manager_of(const char* remote) {
    if (!remote || !*remote || local_banner_name() == remote) return active_central_manager();
    CvConfig* stanza = CvConfig::find_stanza(string(remote), CV_ClusterType);
    auto* cluster = dynamic_cast<CvCluster*>(stanza);
    std::string cm;
    if (cluster && cluster->get_mcluster_central_manager_list().size() > 0)
        cm = cluster->get_mcluster_central_manager_list()[0].data();
    if (stanza) stanza->rel_ref(nullptr);
    return cm;
}

// Lists one cluster. A remote cluster whose central manager cannot be
// reached is reported and the loop goes on with the next; an answer without
// a class ends the command.
void list_cluster(const ClassOptions& o, const char* remote) {
    CvQueryClasses query;
    if (query.setRequest(o.selected ? QUERY_CLASS : QUERY_ALL, o.selected) != 0) {
        dprintfx(CMD_MSG, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", MyName);
        end_command(1);
    }
    int count = 0, error = 0;
    const std::string cm = central_manager_of(remote);
    const ClassQueryRecord* first = cm.empty() ? nullptr : query.getObjs(CV_CM, cm.c_str(), &count, &error);
    if (cm.empty()) error = QUERY_CANNOT_CONNECT;
    if (!first && error == QUERY_NO_OBJECTS) end_command(0);  // no class: nothing is printed
    if (!first) {
        if (!remote || !*remote) {
            dprintfx(CMD_MSG, 1, 34, "%1$s: 2512-041 Failed to connect to Corvane.\n", MyName);
            end_command(1);
        }
        dprintfx(D_ALWAYS, "%s: Failed to connect to Corvane in %s.\n", MyName, remote);
        return;
    }
    ClassListing listing(o.widen);
    for (const ClassQueryRecord* c = first; c; c = query.nextObj()) {
        if (o.verbose) DisplayClassLong(*c);
        listing.add(*c);
    }
    if (!o.verbose) listing.print_standard();
    listing.print_notes(o.selected);
}

}  // namespace

int main(int argc, char** argv) {
    CommandPrinters printers(MyName, CommandPrinters::SET_N, 0);
    if (refuse_non_ascii_arguments(argc, argv, MyName)) return 1;
    ClassOptions o;
    bool configured = false, loaded = false;
    parse(argc, argv, o, configured, loaded);
    if (!loaded && !cv_configuration_loaded())
        dprintfx(CMD_MSG, 1, 17, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
    if (!o.X_option) {
        list_cluster(o, nullptr);
    } else {
        for (int i = 0; o.cluster_list.size() == 0 ? i < 1 : i < o.cluster_list.size(); ++i) {
            putenv(const_cast<char*>("CV_CLUSTER_LIST="));
            std::string name = local_banner_name();
            std::string remote;
            if (o.cluster_list.size() > 0) {
                name = remote = o.cluster_list[i].data();
                static std::string assignment;
                assignment = "CV_CLUSTER_LIST=" + remote;
                putenv(assignment.data());
            }
            dprintfx(CMD_MSG, 1, 137, "=================== Cluster %1$s ====================================\n\n",
                     name.c_str());
            list_cluster(o, remote.c_str());
            if (i + 1 < o.cluster_list.size()) dprintfx(D_ALWAYS, "\n\n");
        }
    }
    free_word_list(o.selected);
    release_configuration();
    printers.release();
    return 0;
}
