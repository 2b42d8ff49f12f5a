#include "JobStartPreemptCollection.h"

JobStartPreemptCollection* JobStartPreemptCollection::theInstance() {
    static JobStartPreemptCollection* instance = new JobStartPreemptCollection;
    return instance;
}
