#ifndef CV_THREAD_RASMSG_H
#define CV_THREAD_RASMSG_H

#include <cstdarg>
#include <ctime>

#include "util/string.h"

enum RASMessageType_t {
    RAS_ERROR = 0,
    RAS_WARN = 1,
    RAS_INFO = 2,
    RAS_TRACE = 3,
};

// The fields of one RAS record. Every text is a heap C string (malloc) owned
// by the RASMsg that holds it, or null.
struct RASMessage_t {
    char* subject = nullptr;
    char* reporter = nullptr;
    time_t time_occurred = 0;
    time_t time_logged = 0;
    char* node = nullptr;
    RASMessageType_t msgtype = RAS_INFO;
    char* message = nullptr;
    char* detail = nullptr;
    char* raw_data = nullptr;
    char* jobStepID = nullptr;
    char* tag1 = nullptr;
    char* tag2 = nullptr;
    int tid = 0;
    char* functionName = nullptr;
    int lineNumber = 0;
    char* eventID = nullptr;
};

// One RAS message: built field by field, rendered by toString() as one
// record line of the RAS file (docs/ras.md). The setters take printf-style
// arguments; pass "%s" with a text that is not a format of its own.
class RASMsg {
public:
    // Separates the fields of a rendered record.
    static const string _field_sep_char;

    // Stamped with the time of creation, the local host name and the
    // creating thread's number.
    explicit RASMsg(RASMessageType_t type);
    ~RASMsg();
    RASMsg(const RASMsg&) = delete;
    RASMsg& operator=(const RASMsg&) = delete;

    void setSubject(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void setReporter(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void setNode(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void setMsg(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void setDetail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void appendDetail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void appendRawData(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void setJobStepID(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void setTag1(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void setTag2(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void setEventID(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void setMsgType(RASMessageType_t type) { _msg.msgtype = type; }
    void setTimeOccurred(time_t t) { _msg.time_occurred = t; }
    // A null function keeps the one stored.
    void setFuncInfo(const char* function, int line);

    const RASMessage_t& fields() const { return _msg; }

    // Renders the record, ending in a line feed, and answers it; the time
    // logged is stamped at the first rendering.
    const string& toString();

    // The printf-style text of the arguments as a heap C string.
    static char* formatString(const char* format, va_list ap);

    static const char* typeName(RASMessageType_t type);

private:
    static void store(char*& field, const char* format, va_list ap);
    static void append(char*& field, const char* format, va_list ap);
    void appendField(const char* text);

    RASMessage_t _msg;
    string str_fmt_ras_msg;
};

#endif
