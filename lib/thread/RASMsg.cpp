/*
 * Builds one RAS record from heap-allocated text fields and renders it as a single delimited line.
 * The setters format their arguments and then replace or extend a field, which the message owns
 * until its destructor frees it. toString() rebuilds the line from the current fields on each
 * call, sending each one through appendField() for escaping. The result is a reference to the
 * message's own buffer, so a later rendering overwrites it. Nothing here locks, so threads sharing
 * a message must serialize their calls.
 */
#include "thread/RASMsg.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "thread/Thread.h"
#include "util/Printer.h"

const string RASMsg::_field_sep_char = "|";

namespace {

void freeText(char*& field) {
    free(field);
    field = nullptr;
}

char* localHostName() {
    char name[256];
    if (gethostname(name, sizeof name) != 0) return nullptr;
    // POSIX leaves it open whether a truncated name is terminated, so the last byte is forced to
    // zero.
    name[sizeof name - 1] = '\0';
    return strdupx(name);
}

}  // namespace

RASMsg::RASMsg(RASMessageType_t type) {
    _msg.msgtype = type;
    _msg.time_occurred = time(nullptr);
    _msg.node = localHostName();
    _msg.tid = Thread::getThread()->number();
}

RASMsg::~RASMsg() {
    // Must name every char* member of RASMessage_t: a text field added there but not here would
    // leak.
    char** texts[] = {&_msg.subject, &_msg.reporter, &_msg.node,    &_msg.message,
                      &_msg.detail,  &_msg.raw_data, &_msg.jobStepID, &_msg.tag1,
                      &_msg.tag2,    &_msg.functionName, &_msg.eventID};
    for (char** t : texts) freeText(*t);
}

char* RASMsg::formatString(const char* format, va_list ap) {
    string text;
    text.vsprintf(format ? format : "", ap);
    return strdupx(text.data());
}

void RASMsg::store(char*& field, const char* format, va_list ap) {
    // Formatted before the old text is freed, so an argument may point into the field being
    // replaced.
    char* text = formatString(format, ap);
    free(field);
    field = text;
}

void RASMsg::append(char*& field, const char* format, va_list ap) {
    char* tail = formatString(format, ap);
    if (!field) {
        field = tail;
        return;
    }
    size_t have = strlen(field);
    size_t add = strlen(tail);
    // With "ab" stored and "cde" added, this asks for 2 + 3 + 1 = 6 bytes; the copy below moves
    // add + 1 bytes to bring the terminator along.
    char* joined = static_cast<char*>(realloc(field, have + add + 1));
    if (!joined) cvexcept("out of memory extending a RAS message field");
    memcpy(joined + have, tail, add + 1);
    field = joined;
    free(tail);
}

#define RAS_SETTER(method, op, field)              \
    void RASMsg::method(const char* format, ...) { \
        va_list ap;                                \
        va_start(ap, format);                      \
        op(_msg.field, format, ap);                \
        va_end(ap);                                \
    }

RAS_SETTER(setSubject, store, subject)
RAS_SETTER(setReporter, store, reporter)
RAS_SETTER(setNode, store, node)
RAS_SETTER(setMsg, store, message)
RAS_SETTER(setDetail, store, detail)
RAS_SETTER(appendDetail, append, detail)
RAS_SETTER(appendRawData, append, raw_data)
RAS_SETTER(setJobStepID, store, jobStepID)
RAS_SETTER(setTag1, store, tag1)
RAS_SETTER(setTag2, store, tag2)
RAS_SETTER(setEventID, store, eventID)

#undef RAS_SETTER

void RASMsg::setFuncInfo(const char* function, int line) {
    if (function) {
        free(_msg.functionName);
        _msg.functionName = strdupx(function);
    }
    _msg.lineNumber = line;
}

const char* RASMsg::typeName(RASMessageType_t type) {
    switch (type) {
    case RAS_ERROR: return "ERROR";
    case RAS_WARN: return "WARN";
    case RAS_INFO: return "INFO";
    case RAS_TRACE: return "TRACE";
    }
    return "UNKNOWN";
}

// Escapes the backslash, the separator and every control character, so that
// a field's text can never end its record or start another field.
void RASMsg::appendField(const char* text) {
    const char sep = _field_sep_char[0];
    for (const char* p = text ? text : ""; *p; ++p) {
        // Unsigned, because a negative char would pass the c < 0x20 test below; bytes from 0x80
        // up, such as UTF-8 text, are thus copied unchanged.
        const unsigned char c = static_cast<unsigned char>(*p);
        // Escaping the backslash itself keeps the output unambiguous: a|b becomes a\|b, while a\b
        // becomes a\\b.
        if (c == '\\' || c == static_cast<unsigned char>(sep)) {
            str_fmt_ras_msg += '\\';
            str_fmt_ras_msg += static_cast<char>(c);
        } else if (c == '\n') {
            str_fmt_ras_msg += "\\n";
        } else if (c == '\r') {
            str_fmt_ras_msg += "\\r";
        } else if (c == '\t') {
            str_fmt_ras_msg += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            // Holds a backslash, x, two digits and the terminator: byte 0x1b gives \x1b.
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            str_fmt_ras_msg += hex;
        } else {
            str_fmt_ras_msg += static_cast<char>(c);
        }
    }
}

const string& RASMsg::toString() {
    if (_msg.time_logged == 0) _msg.time_logged = time(nullptr);
    char occurred[24], logged[24], tid[16], line[16];
    snprintf(occurred, sizeof occurred, "%lld", static_cast<long long>(_msg.time_occurred));
    snprintf(logged, sizeof logged, "%lld", static_cast<long long>(_msg.time_logged));
    snprintf(tid, sizeof tid, "%d", _msg.tid);
    snprintf(line, sizeof line, "%d", _msg.lineNumber);
    // The array order is the field order of the record. A null text still takes its place as an
    // empty field, so later fields keep their positions.
    const char* fields[] = {typeName(_msg.msgtype), _msg.eventID, occurred, logged,
                            _msg.node, _msg.reporter, _msg.subject, _msg.message,
                            _msg.detail, _msg.raw_data, _msg.jobStepID, _msg.tag1,
                            _msg.tag2, tid, _msg.functionName, line};
    str_fmt_ras_msg = "";
    bool first = true;
    for (const char* f : fields) {
        if (!first) str_fmt_ras_msg += _field_sep_char;
        first = false;
        appendField(f);
    }
    // The only raw line feed in the record, since appendField() escapes those inside fields.
    str_fmt_ras_msg += '\n';
    return str_fmt_ras_msg;
}
