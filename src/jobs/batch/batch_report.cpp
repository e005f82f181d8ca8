#include "jobs/batch/batch_report.h"

namespace cantora::jobs {

bool write_batch_report(const std::string&, const TaskList&, const std::vector<RefusedSong>&,
                        const ConversionSettings&, std::string& error)
{
    error = "not built yet";
    return false;
}

}  // namespace cantora::jobs
