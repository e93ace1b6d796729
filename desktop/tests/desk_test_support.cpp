/*
 * Builds the account service's getBoxUser answer and runs the config peer as a child in a
 * temporary folder of its own, reading its "@ " answers and its trace file.
 */
#include "desk_test_support.h"

#include <QDir>

#include <fstream>
#include <sstream>

namespace desktest {

authserver::getBoxUserRsp boxUser(const std::string& uid, const std::string& name,
                                  const std::string& password, const std::string& companyId,
                                  const std::string& company) {
  authserver::getBoxUserRsp box;
  box.set_result(0);
  box.mutable_user()->set_uid(uid);
  box.mutable_user()->set_name(name);
  box.mutable_user()->set_password(password);
  // With the default empty companyId the user carries no organisation.
  if (!companyId.empty()) {
    box.mutable_user()->mutable_curcom()->set_companyid(companyId);
    box.mutable_user()->mutable_curcom()->set_company(company);
  }
  return box;
}

ConfigPeer::ConfigPeer() {
  testsupport::ChildOptions options;
  options.argv = {testsupport::BinPath("desk_config_peer")};
  options.workingDir = m_folder.path().toStdString();
  // Without a valid folder no start is tried and started() stays false.
  m_started = m_folder.isValid() && m_child.Start(options);
}

std::string ConfigPeer::answer() {
  // When no answer comes, the child's output so far is returned in its place, so a failure message
  // shows what the peer wrote.
  return m_child.WaitFor("@ ").value_or("no answer; it wrote: " + m_child.Output());
}

std::string ConfigPeer::lock(const std::string& path, const char* mode) {
  // The peer works in its own folder, so the path is made absolute from this process's current
  // folder.
  return ask(std::string("lock ") + mode + " " +
             QDir::current().absoluteFilePath(QString::fromStdString(path)).toStdString());
}

int ConfigPeer::traceLinesWith(const std::string& text) const {
  std::ifstream in(m_folder.filePath(QStringLiteral("QtLog.txt")).toStdString());
  int n = 0;
  // Counts matching lines, not occurrences: a line holding text twice adds one.
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace desktest
