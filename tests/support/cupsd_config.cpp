/*
 * Builds the text of a test CUPS daemon's two configuration files and a raw queue's device URI
 * from a port, a root folder and a host.
 */
#include "support/cupsd_config.h"

namespace tarvio::test {

std::string cupsd_conf(std::uint16_t port, const std::string& extra) {
    return "Listen 127.0.0.1:" + std::to_string(port) +
           "\n"
           "ServerName 127.0.0.1\n"
           "LogLevel warn\n"
           "MaxLogSize 0\n"
           "Browsing No\n"
           "BrowseLocalProtocols none\n"
           "DefaultAuthType None\n"
           "DefaultEncryption Never\n"
           "WebInterface No\n"
           "PreserveJobFiles No\n"
           "PreserveJobHistory Yes\n"
           "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
           "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n"
           "</Policy>\n" +
           extra;
}

// A root of "/tmp/c" gives "ServerRoot /tmp/c/etc". The data, backend and document folders stay at
// the system's /usr paths.
std::string cups_files_conf(const std::string& root) {
    return "ServerRoot " + root + "/etc\nRequestRoot " + root + "/spool\nTempDir " + root +
           "/spool/tmp\nCacheDir " + root + "/cache\nStateDir " + root + "/state\nServerKeychain " +
           root + "/etc/ssl\nAccessLog " + root + "/log/access_log\nErrorLog " + root +
           "/log/error_log\nPageLog " + root + "/log/page_log\nPrintcap " + root +
           "/state/printcap\n"
           "DataDir /usr/share/cups\n"
           "ServerBin /usr/lib/cups\n"
           "DocumentRoot /usr/share/cups/doc-root\n"
           "FileDevice No\n"
           "User lp\n"
           "Group lp\n"
           "SystemGroup root\n";
}

std::string raw_queue_device(const std::string& host, std::uint16_t port) {
    return "socket://" + host + ":" + std::to_string(port) + "/?contimeout=3";
}

}  // namespace tarvio::test
