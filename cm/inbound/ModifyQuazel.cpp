// The modify request's Quazel block operations: size, shape, connectivity,
// named block, rotation, requirements and node configuration of a waiting
// Quazel step. A size, a shape and a named block exclude each other.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/Printer.h"
#include "sdo/Element.h"
#include "job/CvModifyParms.h"
#include "ModifyJobInboundTransaction.h"
#include "steps/cmStep.h"

namespace {

constexpr uint64_t kQuazelTrace = 0x100000;
constexpr const char* kDefaultNodeConfiguration = "JASPODefault";

// The numbers of "AxBxC..." in order; reading stops at the first part that
// is not a number.
std::vector<long> dimensions(const char* text) {
    std::vector<long> numbers;
    const char* p = text;
    while (*p) {
        char* end = nullptr;
        const long v = strtol(p, &end, 10);
        if (end == p) break;
        numbers.push_back(v);
        if (*end == '\0') break;
        if (*end != 'x' && *end != 'X') break;
        p = end + 1;
    }
    return numbers;
}

std::vector<std::string> words_of(const char* text) {
    std::vector<std::string> words;
    std::string word;
    for (const char* p = text;; ++p) {
        if (*p == ':' || *p == ' ' || *p == '\t' || *p == '\0') {
            if (!word.empty()) words.push_back(word);
            word.clear();
            if (*p == '\0') break;
        } else {
            word += *p;
        }
    }
    return words;
}

void no_qz_shape(StepVars& v) {
    v.qzShapeForWrite().setABCD(0, 0, 0, 0);
    v.qzShapeForWrite().setConnABCD(Shape5D::QZR_MESH, Shape5D::QZR_MESH, Shape5D::QZR_MESH, Shape5D::QZR_MESH);
}

void set_rotate(StepVars& v, bool on) { v.setFlag(STEPVARS_FLAG_QZ_ROTATE, on); }

}  // namespace

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_quazel(cmStep* step, CvModifyParms& parms) {
    StepVars& v = step->stepVars();
    const char* id = step->id().data();
    const char* me = dprintf_command();
    const bool block_named = v.qzBlock().length() > 0;
    Element* value = parms.value(0);
    string text;
    int number = 0;
    Outcome refused;
    switch (CmdT) {
        case QZ_SIZE:
            if (!value->to_int(number)) return refusal(-15);
            if (number <= 0) {
                dprintfx(
                    D_ALWAYS,
                    "%s: %d is not a valid value for QZ_SIZE.  QZ_SIZE value must be be greater than zero.  Step %s "
                    "QZ_SIZE will not be changed. \n",
                    me, number, id);
                return refusal(-24);
            }
            v.setQzSize(number);
            no_qz_shape(v);
            v.qzShapeForWrite().setConnMode(0);
            if (block_named) set_rotate(v, true), v.setQzRequirements("");
            v.setQzBlock("");
            dprintfx(kQuazelTrace, "Modify QZ_SIZE to be %d\n", number);
            return Outcome();
        case QZ_SHAPE: {
            value->to_string(text);
            const std::vector<long> n = dimensions(text.data());
            bool valid = n.size() == 4;
            for (long d : n) valid = valid && d > 0 && d <= 0x7fffffff;
            if (!valid) {
                dprintfx(
                    D_ALWAYS,
                    "%s: %s is not valid for QZ_SHAPE.  SHAPE must be specified as AxBxCxD where A, B, C and D are "
                    "integers greater than zero.  Step will not be changed. \n",
                    me, text.data());
                return refusal(-22);
            }
            v.qzShapeForWrite().setABCD(static_cast<int>(n[0]), static_cast<int>(n[1]), static_cast<int>(n[2]),
                                        static_cast<int>(n[3]));
            v.setQzSize(0);
            if (block_named) {
                v.qzShapeForWrite().setConnABCD(Shape5D::QZR_MESH, Shape5D::QZR_MESH, Shape5D::QZR_MESH,
                                                Shape5D::QZR_MESH);
                v.qzShapeForWrite().setConnMode(1);
                set_rotate(v, true);
                v.setQzRequirements("");
            }
            v.setQzBlock("");
            dprintfx(kQuazelTrace, "Modify QZ_SHAPE to be %s\n", text.data());
            return Outcome();
        }
        case QZ_CONNECTIVITY: {
            value->to_string(text);
            const std::vector<std::string> words = words_of(text.data());
            int conn[4] = {0, 0, 0, 0};
            bool valid = true;
            int code = -25;
            int mode = 0;
            if (words.size() == 4) {
                mode = 1;
                for (int i = 0; i < 4; ++i) {
                    if (strcasecmp(words[i].c_str(), "torus") == 0)
                        conn[i] = Shape5D::QZR_TORUS;
                    else if (strcasecmp(words[i].c_str(), "mesh") == 0)
                        conn[i] = Shape5D::QZR_MESH;
                    else {
                        dprintfx(D_ALWAYS, "%s: invalid value %s for QZ_CONNECTIVITY.\n", me, words[i].c_str());
                        valid = false;
                    }
                }
                if (valid && v.qzSize() > 0) {
                    dprintfx(
                        D_ALWAYS,
                        "%s: When QZ_SIZE is used, QZ_CONNECTIVITY can only be specified as a single value for all "
                        "dimensions.\n",
                        me);
                    valid = false;
                    code = -36;
                }
            } else if (words.size() == 1 && strchr(text.data(), ':') == nullptr) {
                const char* w = words[0].c_str();
                const int one = strcasecmp(w, "torus") == 0    ? Shape5D::QZR_TORUS
                                : strcasecmp(w, "mesh") == 0   ? Shape5D::QZR_MESH
                                : strcasecmp(w, "either") == 0 ? Shape5D::QZR_EITHER
                                                               : -1;
                if (one < 0) {
                    dprintfx(D_ALWAYS, "%s: invalid value %s for QZ_CONNECTIVITY.\n", me, text.data());
                    valid = false;
                }
                for (int& c : conn) c = one;
            } else {
                dprintfx(D_ALWAYS, "%s: invalid value %s for QZ_CONNECTIVITY.\n", me, text.data());
                valid = false;
            }
            if (!valid) {
                dprintfx(
                    D_ALWAYS,
                    "%s: %s is not a valid value for QZ_CONNECTIVITY. Step %s QZ_CONNECTIVITY will not be changed.\n",
                    me, text.data(), id);
                return refusal(code);
            }
            v.qzShapeForWrite().setConnABCD(conn[0], conn[1], conn[2], conn[3]);
            v.qzShapeForWrite().setConnMode(mode);
            dprintfx(kQuazelTrace, "Modify QZ_CONNECTIVITY to be %s\n", text.data());
            return Outcome();
        }
        case QZ_BLOCK:
            value->to_string(text);
            if (text.length() == 0) {
                dprintfx(
                    D_ALWAYS,
                    "%s: Requested Quazel block name cannot be set to an empty string.  Step %s QZ_BLOCK will not be "
                    "changed. \n",
                    me, id);
                return refusal(-26);
            }
            v.setQzBlock(text);
            v.setQzSize(0);
            v.qzShapeForWrite().setABCD(0, 0, 0, 0);
            v.qzShapeForWrite().setConnABCD(Shape5D::QZR_NAV, Shape5D::QZR_NAV, Shape5D::QZR_NAV, Shape5D::QZR_NAV);
            v.qzShapeForWrite().setConnMode(0);
            set_rotate(v, true);
            v.setQzNodeConfiguration("");
            v.setQzRequirements("");
            dprintfx(kQuazelTrace, "Modify QZ_BLOCK to be %s\n", text.data());
            return Outcome();
        case QZ_ROTATE:
            if (!value->to_int(number)) return refusal(-15);
            set_rotate(v, number != 0);
            dprintfx(kQuazelTrace, "Modify QZ_ROTATE to be %s\n", number != 0 ? "True" : "False");
            return Outcome();
        case QZ_REQUIREMENTS:
            value->to_string(text);
            // An empty text would change nothing: refused with its code, so that
            // the reply's vectors stay of one length.
            if (text.length() == 0) {
                refused.code = -28;
                refused.text.sprintf("%s: The QZ_REQUIREMENTS value of step %s is empty. Step will not be changed.", me,
                                     id);
                return refused;
            }
            v.setQzRequirements(text);
            dprintfx(kQuazelTrace, "Modify QZ_REQUIREMENTS to be %s\n", text.data());
            return Outcome();
        case QZ_NODE_CONFIGURATION:
            value->to_string(text);
            if (text.length() == 0) {
                dprintfx(kQuazelTrace, "Empty QZ_NODE_CONFIGURATION means default one: %s\n",
                         kDefaultNodeConfiguration);
                text = kDefaultNodeConfiguration;
            }
            v.setQzNodeConfiguration(text);
            dprintfx(kQuazelTrace, "Modify QZ_NODE_CONFIGURATION to be %s\n", text.data());
            return Outcome();
        default: return refusal(-15);
    }
}
