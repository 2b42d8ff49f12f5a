#ifndef CV_RESERVATION_RESERVATION_H
#define CV_RESERVATION_RESERVATION_H

#include <ctime>

#include "config/CvResourceList.h"
#include "job/ResourceReqList.h"
#include "qzr/QzBlock.h"
#include "sdo/Context.h"
#include "thread/Semaphore.h"
#include "util/Vector.h"
#include "util/string.h"

// Bits of a reservation's mode.
enum CV_reservation_mode {
    RESERVATION_DEFAULT_MODE = 0,
    RESERVATION_SHARED = 1,
    RESERVATION_REMOVE_ON_IDLE = 2,
    RESERVATION_BIND_FIRM = 4,
    RESERVATION_BIND_SOFT = 8,
};

enum reservation_state_code {
    RESERVATION_WAITING = 0,
    RESERVATION_SETUP = 1,
    RESERVATION_ACTIVE = 2,
    RESERVATION_ACTIVE_SHARED = 3,
    RESERVATION_CANCEL = 4,
    RESERVATION_COMPLETE = 5,
};
using Reservation_State_t = reservation_state_code;

// An advance reservation: machines (or a Quazel block) and floating
// resources set aside for a time window, for the users and groups it names.
//
// Every setter takes the reservation lock exclusively and releases it before
// it returns; the getters read without it, so a caller that needs a
// consistent view of several fields holds the lock itself. References are
// counted with logging; the last release deletes the reservation.
class Reservation : public Context {
public:
    enum reservation_type { ONE_TIME = 0, RECURRING = 1, FLEXIBLE = 2 };

    explicit Reservation(const string& id = string());
    ~Reservation() override;

    CV_Type sub_type() const override { return CV_ReservationType; }
    const char* type_name() const override { return "Reservation"; }

    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    virtual void setupErrorMail(Vector<string>&) {}

    const string& getReservationID() const { return reservation_id; }
    int getMode() const { return mode; }
    int getReservationUpdateCount() const { return update_count; }
    reservation_state_code getReservationStatus() const { return state; }
    int getResStateFlag() const { return res_state_flag; }
    reservation_type getReservationType() const { return type; }
    bool isFlexibleReservation() const { return type == FLEXIBLE; }
    bool isRecurringReservation() const { return !recurrence.empty(); }
    time_t getReservationStartTime() const { return start_time; }
    int getReservationDuration() const { return duration; }
    time_t getReservationExpiration() const { return expiration; }
    // A flexible reservation still waiting holds its machines until it
    // expires; any other until its start time plus its duration.
    time_t getReservationEndTime() const;
    time_t getActualReservationStartTime() const { return actual_start_time; }
    time_t getActualReservationEndTime() const { return actual_end_time; }
    time_t getReservationModificationTime() const { return modification_time; }
    const string& getReservationLastModifiedBy() const { return last_modified_by; }
    const string& getNotificationProgram() const { return notification_program; }
    const string& getNotificationProgramArgs() const { return notification_program_args; }
    const string& getContainerJobStepId() const { return container_job_step_id; }
    int getDefaultBindingMethod() const;

    QzBlock* getReservationQzBlock() const { return qz_block; }
    bool hasQuazelResources() const { return qz_block != nullptr; }

    // Recurrence: the occurrence the reservation tracks now, its number
    // (-1 for none) and whether this object is itself an occurrence.
    Reservation* getFirstOccurrence() const { return first_occurrence; }
    Reservation* getCurrentOccurrence();
    int getOccurrenceID() const { return occurrence_id; }
    bool isOccurrence() const { return occurrence; }
    bool getAltResourcesOccurrenceFlag() const { return alt_resources_occurrence; }
    // Alternatives of later occurrences, one entry each: its start time and
    // either the machines it uses (no block) or its block (no machines). An
    // index past the last entry reads -1, no machines and no block.
    int alternateCount() const { return alternate_start_times.size(); }
    time_t getAlternateStartTime(int i) const;
    const Vector<string>& getAlternateNodes(int i) const;
    QzBlock* getAlternateQzBlock(int i) const;

    // The flexible reservation's node request.
    int getReservationFlexibleUserSelectionMethod() const { return flexible_selection_method; }
    int getReservationFlexibleUserNumNodes() const { return flexible_num_nodes; }
    const Vector<string>& getReservationFlexibleUserHostList() const { return flexible_host_list; }
    const string& getReservationFlexibleUserJCF() const { return flexible_jcf; }
    const string& getReservationFlexibleUserHostFile() const { return flexible_host_file; }
    const string& getReservationFlexibleUserFloatingResList() const { return flexible_floating_res_list; }

    // The floating resource of that name with `level` as its current
    // context, or null.
    CvResource* getResource(const string& name, int level) { return resources.getResource(name, level); }
    int resourceCount() const { return resources.resourceCount(); }
    // The floating resources the reservation asks for: `functor` is called
    // with each requirement in the order they were added.
    template <class F>
    void forAllResourceRequirements(F& functor) {
        resource_requirements.list.traverse([&functor](CvResourceReq* req) { functor(req); });
    }
    int resourceReqCount() const { return resource_requirements.list.size(); }

    void incrementReservationUpdateCount();
    void setReservationQzBlock(QzBlock* block);
    void setModeShared(int on);
    void setModeRemoveOnIdle(int on);
    // Switches the default binding between RESERVATION_BIND_FIRM and
    // RESERVATION_BIND_SOFT; any other method is ignored.
    void setDefaultBindingMethod(int method);
    void setReservationDuration(int seconds);
    void setReservationExpiration(time_t when);
    void setNotificationProgram(const string& program);
    void setNotificationProgramArgs(const string& args);
    void setContainerJobStepId(const string& step_id);
    void reservationLastModifiedBy(const string& user);
    void setReservationModificationTime(time_t when);
    void setActualReservationStartTime(time_t when);
    void setActualReservationEndTime(time_t when);
    void setResStateFlag(Reservation_State_t flag);
    void setReservationStatus(Reservation_State_t status);
    void setAltResourcesOccurrenceFlag(bool on);
    void setReservationFlexibleUserSelectionMethod(int method);
    void setReservationFlexibleUserNumNodes(int nodes);
    void setReservationFlexibleUserHostList(const Vector<string>& hosts);
    void setReservationFlexibleUserJCF(const string& file);
    void setReservationFlexibleUserHostFile(const string& file);
    void setReservationFlexibleUserFloatingResList(const string& list);
    void addAlternate(time_t start, const Vector<string>& nodes);
    void addAlternate(time_t start, QzBlock* block);
    void addResource(const string& name, unsigned long amount);
    void addResourceReq(const string& name, unsigned long amount);

protected:
    // Holds the reservation lock exclusively for the scope of a change,
    // logged in the reservation form under the changing function's name.
    class WriteLock {
    public:
        WriteLock(Reservation* r, const char* fn, int line);
        ~WriteLock();
        WriteLock(const WriteLock&) = delete;
        WriteLock& operator=(const WriteLock&) = delete;

    private:
        Reservation* res;
        const char* function;
        int line;
    };

    // Takes a reference on the new occurrence before giving up the old one.
    void setFirstOccurrence(Reservation* r);
    void setModeBit(int bit, int on);
    bool isAlternate(int i) const { return i >= 0 && i < alternate_start_times.size(); }

    string reservation_id;
    int mode = RESERVATION_DEFAULT_MODE;
    int update_count = 0;
    reservation_state_code state = RESERVATION_WAITING;
    int res_state_flag = 0;
    reservation_type type = ONE_TIME;
    // The recurrence rule in its crontab text; empty for none.
    string recurrence;
    time_t start_time = -1;
    int duration = 0;
    time_t expiration = -1;
    time_t actual_start_time = -1;
    time_t actual_end_time = -1;
    time_t modification_time = 0;
    string last_modified_by;
    string notification_program;
    string notification_program_args;
    string container_job_step_id;
    QzBlock* qz_block = nullptr;  // holds one reference
    Semaphore reservation_lock;

    Reservation* first_occurrence = nullptr;  // holds one reference
    int occurrence_id = -1;
    bool occurrence = false;
    bool alt_resources_occurrence = false;
    Vector<long> alternate_start_times;
    Vector<Vector<string>> alternate_nodes;
    Vector<QzBlock*> alternate_blocks;  // each non-null entry holds one reference

    int flexible_selection_method = 0;
    int flexible_num_nodes = 0;
    Vector<string> flexible_host_list;
    string flexible_jcf;
    string flexible_host_file;
    string flexible_floating_res_list;

    CvResourceList resources;
    ResourceReqList resource_requirements;
};

#endif
