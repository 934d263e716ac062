#include "job/job.h"

namespace pelkon {

JobState job;

}  // namespace pelkon
