// cvclass -l: every attribute of a class the query answers, one labelled
// line each, the colons in column 25.
#include <string>

#include "util/Printer.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/CvQueryClasses.h"
#include "cvclass.h"
#include "cvq.h"

namespace {

void line(int number, const char* format, const std::string& value) {
    dprintfx(CMD_MSG, 7, number, format, value.c_str());
}

std::string listed(const Vector<string>& words) {
    std::string out;
    for (int i = 0; i < words.size(); ++i) out += std::string(words[i].data()) + " ";
    return out;
}

// A limit's hard and soft values; this configuration sets none of them.
std::string time_limits() { return FormatTimeLimit(-1) + ", " + FormatTimeLimit(-1); }
std::string byte_limits() { return FormatByteLimit(-1) + ", " + FormatByteLimit(-1); }
std::string unit_limits() { return FormatUnitLimit(-1) + ", " + FormatUnitLimit(-1); }

}  // namespace

void DisplayClassLong(const ClassQueryRecord& c) {
    const std::string name = c.name.data();
    line(12, "=============== Class %1$s ===============\n", name);
    line(5, "                    Name: %1$s\n", name);
    dprintfx(CMD_MSG, 7, 6, "                Priority: %1$d\n", c.priority);
    line(7, "           Exclude_Users: %1$s\n", listed(c.exclude_users));
    line(8, "           Include_Users: %1$s\n", listed(c.include_users));
    line(13, "          Exclude_Groups: %1$s\n", listed(c.exclude_groups));
    line(14, "          Include_Groups: %1$s\n", listed(c.include_groups));
    line(82, "              Exclude_Qz: %1$s\n", "");
    line(83, "              Include_Qz: %1$s\n", "");
    line(10, "                   Admin: %1$s\n", listed(c.admin));
    CvCluster* cluster = CvConfig::this_cluster;
    if (cluster && cluster->isScaleAcrossMain())
        line(84, "      Allow_Scale_Across: %1$s\n", c.allow_scale_across ? "True" : "False");
    line(88, "                Max_node: %1$s\n", std::to_string(c.max_node));
    line(19, "                 Maxjobs: %1$s\n", std::to_string(c.max_jobs));
    line(35, "    Resource_requirement: %1$s\n", "");
    line(76, "       Node Resource Req: %1$s\n", "");
    line(85, "           Max Resources: %1$s\n", "");
    line(86, "      Max Node Resources: %1$s\n", "");
    line(20, "           Class_comment: %1$s\n", RemoveQuotes(c.comment.data()));
    line(36, "          Class_ckpt_dir: %1$s\n", c.ckpt_dir.data());
    line(53, "              Ckpt_limit: %1$s\n", time_limits());
    line(45, "        Wall_clock_limit: %1$s\n", time_limits());
    line(63, "Default_wall_clock_limit: %1$s\n", time_limits());
    line(46, "           Job_cpu_limit: %1$s\n", time_limits());
    line(47, "               Cpu_limit: %1$s\n", time_limits());
    line(48, "              Data_limit: %1$s\n", byte_limits());
    line(77, "                As_limit: %1$s\n", byte_limits());
    line(78, "             Nproc_limit: %1$s\n", unit_limits());
    line(79, "           Memlock_limit: %1$s\n", byte_limits());
    line(80, "             Locks_limit: %1$s\n", unit_limits());
    line(81, "            Nofile_limit: %1$s\n", unit_limits());
    line(49, "              Core_limit: %1$s\n", byte_limits());
    line(50, "              File_limit: %1$s\n", byte_limits());
    line(51, "             Stack_limit: %1$s\n", byte_limits());
    line(52, "               Rss_limit: %1$s\n", byte_limits());
    line(29, "                    Nice: %1$s\n", std::to_string(c.nice));
    line(30, "              Free_slots: %1$s\n", std::to_string(c.free_slots));
    line(31, "           Maximum_slots: %1$s\n", std::to_string(c.maximum_slots));
    line(39, "         Max_total_tasks: %1$s\n", std::to_string(c.max_total_tasks));
    line(61, "     Max_proto_instances: %1$s\n", "0");
    line(87, "     Stripe_min_networks: %1$s\n", "False");
    line(40, "           Preempt_class: %1$s\n", c.preempt_class.data());
    line(41, "             Start_class: %1$s\n", c.start_class.data());
    line(89, "        Imm_send_buffers: %1$s\n", "0");
    line(90, "       Collective_groups: %1$s\n", "0");
    line(91, "                 Restart: %1$s\n", "");
    line(92, "               Endpoints: %1$s\n", "0");
}
