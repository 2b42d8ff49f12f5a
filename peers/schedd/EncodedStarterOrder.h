#ifndef CV_PEERS_SCHEDD_ENCODEDSTARTERORDER_H
#define CV_PEERS_SCHEDD_ENCODEDSTARTERORDER_H

#include <string>
#include <vector>

class CvStream;
struct StarterOrder;

// A step's starter order in its XDR form, encoded once for every machine of
// the step: a start goes to each machine with the same order, whose host
// list grows with the step's width, so the orders to the step's machines
// share one encoding (held by a shared pointer) instead of each copying and
// encoding the whole order. What goes on a stream is byte for byte what
// StarterOrder::route writes there. Read-only once made: the deliveries to
// the machines write it from their workers at the same time.
class EncodedStarterOrder {
public:
    explicit EncodedStarterOrder(StarterOrder& order);

    // Writes the order into the record being encoded on `s` (the record is
    // not ended); false when it could not be written, or the order could
    // not be encoded (as its route would have failed on `s`).
    bool write(CvStream& s) const;

    const std::string& stepId() const { return step_id_; }
    long dispatch() const { return dispatch_; }

private:
    std::string step_id_;
    long dispatch_ = 0;
    bool encoded_ = false;
    std::vector<char> bytes_;   // the order's record, its marks left out
};

#endif
