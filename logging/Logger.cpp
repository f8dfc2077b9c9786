#include "logging/Logger.h"

#include <syslog.h>

#include <ctime>

namespace Logging {

namespace {
constexpr const char* kDefaultIdentity = "Vantrel";
}  // namespace

Logger::Logger(const std::string& requestedIdentity)
    : identity(requestedIdentity.empty() ? kDefaultIdentity : requestedIdentity) {
  // Connected and with the time zone loaded before the launcher forks, so the child shares both
  // instead of opening its own connection and reading the zone file before its first record.
  tzset();
  openlog(identity.c_str(), LOG_PID | LOG_CONS | LOG_NDELAY, LOG_USER);
}

Logger::~Logger() { closelog(); }

// The message is always an argument of "%s", never the format, so '%' in it stays as written.
void Logger::Info(const std::string& message) const { syslog(LOG_INFO, "%s", message.c_str()); }

void Logger::Warning(const std::string& message) const {
  syslog(LOG_WARNING, "%s", message.c_str());
}

void Logger::Error(const std::string& message) const { syslog(LOG_ERR, "%s", message.c_str()); }

}  // namespace Logging
