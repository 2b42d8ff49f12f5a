// Which steps may become top dogs: the cluster's and the class's
// MAX_TOP_DOGS, and the reservation a step is decided in.
#include "Hard.h"
#include "SchedulingServices.h"
#include "records/ClassRec.h"
#include "reservations/cmReservation.h"
#include "steps/cmStep.h"
#include "util/AppendDecimal.h"

int Hard::countOfTopDogs(SchedulingServices& services) { return top_dog_tally.count(services.resourceAllocations()); }

Hard::TopDogPermission Hard::topDogPermission(cmStep* step, const cmReservation* cm_res) {
    SchedulingServices* services = SchedulingServices::current();
    const int global_limit = services ? services->maxTopDogs() : 0;
    const bool global_reached = !services || countOfTopDogs(*services) >= global_limit;
    ClassRec* cls = step->class_rec;
    const bool class_reached = cls && cls->topDogLimitReached();
    const bool soft = step->getReservationBindingMethod() == RESERVATION_BIND_SOFT;
    TopDogPermission p;
    p.allowed = !cm_res && !soft && !global_reached && !class_reached;
    if (p.allowed) return p;
    if (global_reached) {
        // Composed without a format: once the limit is reached every later
        // waiting step of the cycle is refused so.
        p.refusal = "This step can not become a top-dog. Global MAX_TOP_DOGS limit of ";
        append_decimal(p.refusal, global_limit);
        p.refusal += " reached.";
    } else if (class_reached) {
        p.refusal.sprintf("This step can not become a top-dog. MAX_TOP_DOGS limit of %d reached for class \"%s\".",
                          cls->max_top_dogs, cls->name);
    } else if (cm_res) {
        p.refusal = "This step can not become a top-dog. No top-dogs are allowed for reservation-firm-bound steps.";
    }
    return p;
}
