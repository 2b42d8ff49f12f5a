#ifndef CV_JOB_QUERYANSWER_H
#define CV_JOB_QUERYANSWER_H

#include <vector>

#include "job/CvQueryJobs.h"
#include "sdo/Context.h"
#include "sdo/CvStream.h"

// The objects of a query answer: contexts of one type up to the ending
// integer, each held by a reference until free() or the answer's end.
template <class Record>
class QueryAnswer {
public:
    QueryAnswer() = default;
    ~QueryAnswer() { free(); }
    QueryAnswer(const QueryAnswer&) = delete;
    QueryAnswer& operator=(const QueryAnswer&) = delete;

    // Reads contexts of sub-type `type` until another element (the ending
    // integer). 0, or QUERY_RECEIVE_FAILED for a broken answer or a
    // context of that type that is no Record.
    int read(CvStream& stream, CV_Type type) {
        for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(stream, e) || !e) return QUERY_RECEIVE_FAILED;
            if (e->type() != CV_ContextType || e->sub_type() != type) {
                discard_new_element(e);
                return 0;
            }
            auto* record = dynamic_cast<Record*>(e);
            if (!record) {
                discard_new_element(e);
                return QUERY_RECEIVE_FAILED;
            }
            record->get_ref(__PRETTY_FUNCTION__);
            records_.push_back(record);
        }
    }
    // Holds one more record read by the caller (a reference is taken).
    void adopt(Record* record) {
        record->get_ref(__PRETTY_FUNCTION__);
        records_.push_back(record);
    }
    // The first object (null when none), then each next one.
    Record* first() {
        next_ = 0;
        return next();
    }
    Record* next() { return next_ < records_.size() ? records_[next_++] : nullptr; }
    int count() const { return static_cast<int>(records_.size()); }
    void free() {
        for (Record* r : records_) r->rel_ref(__PRETTY_FUNCTION__);
        records_.clear();
        next_ = 0;
    }

private:
    std::vector<Record*> records_;
    size_t next_ = 0;
};

#endif
