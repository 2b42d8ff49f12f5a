#ifndef CV_UTIL_PRINTEROBJ_H
#define CV_UTIL_PRINTEROBJ_H

#include <cstdio>

#include "util/Mutex.h"
#include "util/UiList.h"
#include "util/string.h"

// Where a Printer's messages go when they are not for a log file: an output
// object on a stdio stream. Printers hold counted references on their
// object; the last release deletes it.
class PrinterObj {
public:
    PrinterObj() = default;
    virtual ~PrinterObj() = default;
    PrinterObj(const PrinterObj&) = delete;
    PrinterObj& operator=(const PrinterObj&) = delete;

    // Both answer the new count; the release that reaches 0 deletes the object.
    int get_ref();
    int rel_ref();

    // 0 when the object now writes to `path`, else -1.
    virtual int open(const char* path) = 0;
    // Writes the text and deletes it: the object owns what it is given.
    // Answers the number of characters written.
    virtual int dprintfx(string* text) = 0;
    virtual int dcopy(const char* path) = 0;
    virtual const char* getName() const = 0;
    virtual FILE* get_fp() const { return nullptr; }
    virtual void disablePrint() {}
    virtual void flushPrint() {}
    virtual void dequeueMsgList(UiList<string>&) {}
    virtual void printQueues(UiList<string>&) {}

private:
    Mutex ref_lock;
    int ref_count = 0;
};

// An output object on a stdio stream. With a non-zero `locked` writers of the
// object are serialised by a print lock of its own. The object never closes
// a stream it was given; one it opened itself it closes when it goes.
class PrinterToFile : public PrinterObj {
public:
    PrinterToFile(FILE* stream, const char* name, int locked);
    ~PrinterToFile() override;

    void setName(const char* name) { name_ = name ? name : ""; }

    // Appends to `path` from now on, the file opened without following a
    // symbolic link.
    int open(const char* path) override;
    int dprintfx(string* text) override;
    int dcopy(const char*) override { return -1; }
    const char* getName() const override { return name_.data(); }
    FILE* get_fp() const override { return stream_; }
    // Nothing is written any more.
    void disablePrint() override;

private:
    void closeOwnStream();

    string name_;
    FILE* stream_;
    bool owns_stream_ = false;
    bool disabled_ = false;
    Mutex* print_lock_ = nullptr;
};

// The output objects of the commands' standard streams: their stream is
// fixed, so open does nothing.
class PrinterToStdout : public PrinterToFile {
public:
    PrinterToStdout() : PrinterToFile(stdout, "stdout", 1) {}
    int open(const char*) override { return 0; }
};

class PrinterToStderr : public PrinterToFile {
public:
    PrinterToStderr() : PrinterToFile(stderr, "stderr", 1) {}
    int open(const char*) override { return 0; }
};

#endif
