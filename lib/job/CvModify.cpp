// The command side of the modify request: the modification record turned
// into the request's parameters, the exchange with the central manager
// and the reading of its reply.
#include "job/CvModify.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "util/SimpleVector.h"
#include "sdo/ArrayElement.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "job/CvError.h"
#include "job/CvJobControl.h"
#include "job/JobCommandFile.h"

namespace {

constexpr long kBytesPerMegabyte = 1L << 20;

string login_name() {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found) return string("");
    return string(found->pw_name);
}

void fail(CvError** error, const string& text) {
    if (error) *error = new CvError(text);
}

const char* text_of(void* data) { return data ? static_cast<const char*>(data) : ""; }

// The request's values for `op`; false, with the reason, when one cannot be
// read.
bool add_values(CvModifyParms& parms, const CV_modify_param& m, string& problem) {
    switch (m.type) {
        case CONSUMABLE_CPUS:
        case WCLIMIT_ADD_MIN:
        case STEP_PREEMPTABLE:
        case SYSPRIO:
        case QZ_SIZE:
        case QZ_ROTATE:
        case JOB_TRACE:
            if (!m.data) break;
            parms.addValue(Element::allocate_int(*static_cast<int*>(m.data)));
            return true;
        case CONSUMABLE_MEMORY: {
            if (!m.data) break;
            const long megabytes = *static_cast<long*>(m.data);
            if (megabytes < 0 || megabytes > LONG_MAX / kBytesPerMegabyte) {
                problem.sprintf("The ConsumableMemory value %ld is out of range.", megabytes);
                return false;
            }
            parms.addValue(Element::allocate_int64(megabytes * kBytesPerMegabyte));
            return true;
        }
        case STARTDATE: {
            long when = 0;
            if (!cv_parse_start_date(text_of(m.data), when)) {
                problem.sprintf("The startdate \"%s\" is not MM/DD/YYYY HH:MM[:SS].", text_of(m.data));
                return false;
            }
            if (when > INT_MAX) {
                problem.sprintf("The startdate \"%s\" is past the last date a step can have.", text_of(m.data));
                return false;
            }
            parms.addValue(Element::allocate_int(static_cast<int>(when)));
            return true;
        }
        case WALL_CLOCK_LIMIT: {
            long hard = 0, soft = 0;
            if (const char* why = cv_parse_wall_clock_limit(text_of(m.data), hard, soft)) {
                problem.sprintf("The wall_clock_limit \"%s\" %s.", text_of(m.data), why);
                return false;
            }
            parms.addValue(Element::allocate_int64(hard));
            parms.addValue(Element::allocate_int64(soft));
            return true;
        }
        case DYNAMIC_TRACE: {
            auto* window = static_cast<SimpleVector<int>*>(m.data);
            if (!window || window->size() < 2) break;
            Vector<int> values(0, 5);
            values.insert((*window)[0]);
            values.insert((*window)[1]);
            parms.addValue(Element::allocate_array(CV_IntegerType, values));
            return true;
        }
        case JOB_CLASS:
        case ACCOUNT_NO:
        case QZ_SHAPE:
        case QZ_CONNECTIVITY:
        case QZ_BLOCK:
        case QZ_REQUIREMENTS:
        case QZ_NODE_CONFIGURATION:
        case RESOURCES:
        case NODE_RESOURCES:
        case CLUSTER_OPTION:
        case DSTG_RESOURCES: parms.addValue(Element::allocate_string(string(text_of(m.data)))); return true;
        default: break;
    }
    problem.sprintf("The modification %d has no value this request can carry.", static_cast<int>(m.type));
    return false;
}

}  // namespace

string modify_refusal_text(int code, const char* step) {
    struct Reason {
        int code;
        const char* text;
    };
    static const Reason reasons[] = {
        {-12, "Step %s is not idle: only the wall clock limits of a running step can be modified."},
        {-13, "Only a Corvane administrator may modify this attribute of step %s."},
        {-14, "Only the owner of step %s or a Corvane administrator may modify it."},
        {-15, "Step %s does not exist."},
        {-16, "The wall clock limits of step %s can be modified only while it waits or runs."},
        {-17, "The new class is not valid for user %s."},
        {-18, "The new class is not valid for group %s."},
        {-19, "The extended wall clock limit of step %s would overlap a reservation."},
        {-20, "Step %s is terminating."},
        {-21, "Step %s cannot be made non-preemptable: it overlaps a reservation."},
        {-22, "Invalid QZ_SHAPE value for step %s."},
        {-23, "This attribute cannot be modified for step %s (a container step, or not a Quazel step)."},
        {-24, "Invalid QZ_SIZE value for step %s."},
        {-25, "Invalid QZ_CONNECTIVITY value for step %s."},
        {-26, "The QZ_BLOCK value for step %s is empty."},
        {-27, "Step %s names a Quazel block, which fixes this attribute."},
        {-28, "The resource requirements of step %s cannot be changed that way."},
        {-30, "Invalid cluster_option value for step %s."},
        {-31, "This attribute cannot be modified for the scale-across step %s."},
        {-32, "Step %s is a scale-across top dog."},
        {-33, "The class of step %s cannot be changed to or from \"data_stage\"."},
        {-34, "Step %s cannot be made preemptable."},
        {-35, "The new wall clock limit of step %s does not exceed the current one."},
        {-36, "QZ_CONNECTIVITY per dimension cannot be used on step %s, which requests a QZ_SIZE."},
    };
    for (const Reason& r : reasons) {
        if (r.code != code) continue;
        std::string text = r.text;
        text.replace(text.find("%s"), 2, step);
        return string(text.c_str());
    }
    string text;
    text.sprintf("The modification of step %s was refused (%d).", step, code);
    return text;
}

int cv_modify(int /*version*/, CvError** error, CV_modify_param** cmdp, char** step_list, const char* cm_host) {
    if (error) *error = nullptr;
    if (!cmdp || !cmdp[0] || cmdp[0]->type <= UNUSED_EXECUTION_FACTOR || cmdp[0]->type >= MAX_MODIFY_OP) {
        fail(error, string("No modification that this request can carry was given."));
        return CV_MODIFY_BAD_REQUEST;
    }
    const char* clusters = getenv("CV_CLUSTER_LIST");
    if (clusters && *clusters) {
        string text;
        text.sprintf(
            "The request for cluster %s cannot be sent: requests to other clusters are not available in "
            "this build.",
            clusters);
        fail(error, text);
        return CV_MODIFY_NOT_SENT;
    }
    const CV_modify_param& m = *cmdp[0];
    CvModifyParms parms(CMD_FROM_USER);
    parms.setName(login_name());
    parms.op_list.insert(static_cast<int>(m.type));
    string problem;
    if (!add_values(parms, m, problem)) {
        fail(error, problem);
        return CV_MODIFY_BAD_REQUEST;
    }
    if (step_list && step_list[0]) parms.step_list.insert(string(step_list[0]));
    CvModifyReply answer;
    const bool answered = cv_exchange_job_control(JobModifyCmd, parms, cm_host,
                                                  [&](CvStream& s) { return cv_read_modify_reply(s, answer); });
    const int reply = answer.reply;
    const Vector<int>& codes = answer.codes;
    const Vector<string>& names = answer.names;
    const Vector<string>& texts = answer.texts;
    const bool refusal_read = answer.refusal_read;
    if (!answered) {
        fail(error, string("The central manager could not be reached, or it ended the request without an answer."));
        return CV_MODIFY_NOT_SENT;
    }
    if (reply == 0 || reply == -3) return CV_MODIFY_SENT;
    string text;
    if (!refusal_read) text.sprintf("The central manager refused the modification (%d).", reply);
    for (int i = 0; refusal_read && i < codes.size(); ++i) {
        if (i > 0) text += "\n";
        if (i < texts.size() && texts[i].length() > 0)
            text += texts[i];
        else
            text += modify_refusal_text(codes[i], i < names.size() ? names[i].data() : "");
    }
    fail(error, text);
    return CV_MODIFY_REFUSED;
}

bool cv_read_modify_reply(CvStream& s, CvModifyReply& out) {
    s.decode();
    if (!s.route(out.reply) || !s.skiprecord()) return false;
    if (out.reply != -1) return true;
    // The refused form: -1 ended, then the codes, the names and (to a
    // requester that can take them) the texts in one record.
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return true;
    auto* array = dynamic_cast<ArrayElement*>(e);
    const bool have_codes = array && array->element_type() == CV_IntegerType;
    if (have_codes) out.codes = array->getInts();
    discard_new_element(e);
    e = nullptr;
    if (!have_codes || !Element::route_decode(s, e)) return true;
    const bool have_names = e->to_vector(out.names);
    discard_new_element(e);
    e = nullptr;
    if (!have_names) return true;
    out.refusal_read = true;
    // A record that ends here has no texts.
    if (Element::route_decode(s, e)) {
        out.texts_sent = e->to_vector(out.texts) != 0;
        discard_new_element(e);
    }
    s.skiprecord();
    return true;
}

void cv_error(CvError** error, int to_stderr) {
    if (!error || !*error) return;
    (*error)->explain(to_stderr);
    delete *error;
    *error = nullptr;
}
