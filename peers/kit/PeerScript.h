#ifndef CV_PEERS_KIT_PEERSCRIPT_H
#define CV_PEERS_KIT_PEERSCRIPT_H

#include <ostream>
#include <string>
#include <vector>

#include "PeerKit.h"

// A script for the peer kit, one step per line (docs/peer-kit.md):
//   listen tcp PORT | listen unix PATH
//   reply CODE ack N | reply CODE none | reply CODE records ELEMENTS
//   expect CODE [ELEMENTS]
//   send TARGET CODE [ELEMENTS]     (TARGET: tcp:HOST:PORT or unix:PATH)
//   notify TARGET CODE [ELEMENTS]   (sends without waiting for a reply)
//   ack N                           (the last send's reply was ack N)
//   wait SECONDS
// where ELEMENTS are `int N`, `int64 N`, `float X` and `string "TEXT"`.
class PeerScript {
public:
    struct Step {
        int line = 0;
        std::vector<std::string> words;
    };

    // Reads the whole script; false with `error` ("line N: ...") on the
    // first step that is not well formed.
    bool parse(const std::string& text, std::string& error);
    // Runs the steps in order on `kit`, writing what each saw to `out`;
    // false with `error` at the first step that fails.
    bool run(PeerKit& kit, std::ostream& out, std::string& error) const;

    const std::vector<Step>& steps() const { return steps_; }

    // Splits a line into words; a double-quoted word may hold blanks and the
    // escapes \" and \\. False on an unterminated quote.
    static bool split(const std::string& line, std::vector<std::string>& words);
    // Builds elements from words such as `int 5 string "x"`, from `first` on.
    static bool elementsOf(const std::vector<std::string>& words, size_t first, PeerElements& out,
                           std::string& error);

private:
    bool check(const Step& step, std::string& error) const;
    bool runStep(const Step& step, PeerKit& kit, std::ostream& out, int& last_ack, std::string& error) const;

    std::vector<Step> steps_;
};

#endif
