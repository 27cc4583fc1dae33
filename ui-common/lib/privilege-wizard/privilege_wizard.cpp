/*
 * Checks the permissions one after another and brings up its window when one is missing. The reply
 * to init() carries the system version, from which the pages are built and linked: a page that
 * passes starts the next one's check, and the last one reports the whole chain complete. A missing
 * permission shows its page and halts the chain until that page's own check passes.
 */
#include <korvi-ui-common/privilege-wizard/privilege_wizard.h>

#include <cctype>
#include <climits>

#include <QtGui/QPalette>

#include <korvi-ui-common/privilege-wizard/link_retry.h>
#include <korvi-ui-common/privilege-wizard/privilege_pages.h>
#include <korvi-ui-common/privilege-wizard/shutdown_request.h>
#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/texts/str_table.h>
#include <tolvkit/log/log.h>
#include <tolvmira-qt/accessibility/window_placement.h>
#include <tolvmira-qt/services/dpi_info.h>

namespace korvi::ui {

// Reads an optional sign and the leading digits before the first dot and ignores what follows
// them: "13.4.1-x64-arm" is cut to "13", while "14-x64-arm" has no dot, stays whole and stops at
// the hyphen, giving 14.
std::optional<int> majorVersionOf(const std::string& version) {
  const std::string head = version.substr(0, version.find('.'));
  size_t at = 0;
  while (at < head.size() && std::isspace(static_cast<unsigned char>(head[at])) != 0) ++at;
  bool negative = false;
  if (at < head.size() && (head[at] == '+' || head[at] == '-')) negative = head[at++] == '-';
  long long value = 0;
  size_t digits = 0;
  // The cast matters because isdigit is undefined for negative char values, which bytes outside
  // ASCII can have.
  for (; at < head.size() && std::isdigit(static_cast<unsigned char>(head[at])) != 0; ++at, ++digits) {
    value = value * 10 + (head[at] - '0');
    // Stops long inputs before long long can overflow. One more than INT_MAX is let through
    // because it is the magnitude of INT_MIN; the range check below still rejects 2147483648
    // without a minus sign.
    if (value > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
  }
  // Counting digits tells "0" from no number at all, as in "abc" or the empty head of ".13".
  if (digits == 0) return std::nullopt;
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return std::nullopt;
  return static_cast<int>(value);
}

PrivilegeWizard::PrivilegeWizard(QWidget* parent)
    : QStackedWidget(parent), retry_(new LinkRetry(this, [this] { init(); })) {
  setWindowTitle(StrTable::LoadStr(StrTable::app_name));
  setWindowFlags(windowFlags() | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
  QPalette background = palette();
  background.setBrush(QPalette::Window, QBrush(Qt::white));
  setPalette(background);
  setAutoFillBackground(true);
  const DPIinfo& dpi = DPIinfo::getInstance();
  setFixedSize(dpi.scaled(900), dpi.scaled(580));
  GlobalConnecter* hub = GlobalConnecter::getInstance();
  connect(this, &PrivilegeWizard::sigQueryService, hub, &GlobalConnecter::sigQueryService);
  connect(hub, &GlobalConnecter::sigQueryServiceDone, this, &PrivilegeWizard::slotQueryServiceDone);
  // Without the version nothing can be built: a request lost on the link is asked again.
  connect(hub, &GlobalConnecter::sigQueryServiceFailed, retry_, &LinkRetry::failed);
}

PrivilegeWizard::~PrivilegeWizard() = default;

void PrivilegeWizard::init() {
  Json::Value request;
  request["action"] = "get_privilege_status";
  request["sub_action"] = "get_os_version";
  retry_->sent();
  emit sigQueryService(this, request);
}

void PrivilegeWizard::slotQueryServiceDone(const QObject* sender, const Json::Value& reply) {
  if (sender != this) return;
  retry_->answered();
  // Built once: a repeated version request (after a link failure) may be answered twice.
  if (count() > 0) return;
  if (reply.isObject() && reply["sub_action"].isString() && reply["sub_action"].asString() == "get_os_version") {
    initWizard(reply);
  }
}

void PrivilegeWizard::initWizard(const Json::Value& reply) {
  // A missing or non-string version becomes an empty string, which fails to parse and is logged
  // below.
  osVersion_ = reply.isObject() && reply["os_version"].isString() ? reply["os_version"].asString() : std::string();
  const std::optional<int> major = majorVersionOf(osVersion_);
  if (!major) {
    TOLV_LOG_ERROR("privilege-wizard: fail to parse major version from '%s'", osVersion_.c_str());
    // Neither sigIsComplete nor sigNotComplete is emitted on this path.
    return;
  }
  // The order here is the order of the checks and of the stack's indexes; the cast of pages[2]
  // below depends on it.
  PrivilegeWidget* const pages[] = {
      new SecureTokenWidget(this),
      new FullDiskAccessWidget(*major, this),
      new SecureLevelWidget(this),
      new KernelExtensionWidget(*major, this),
  };
  connect(static_cast<SecureLevelWidget*>(pages[2]), &SecureLevelWidget::sigShutdownButtonClicked, this,
          &PrivilegeWizard::slotShutdownButtonClicked);
  for (PrivilegeWidget* page : pages) addWidget(page);
  connect(this, &PrivilegeWizard::sigCheckComplete, pages[0], &PrivilegeWidget::slotCheckComplete);
  for (size_t i = 0; i < std::size(pages); ++i) {
    connect(pages[i], &PrivilegeWidget::sigNotComplete, this, &PrivilegeWizard::slotShowWidget);
    if (i + 1 < std::size(pages)) {
      connect(pages[i], &PrivilegeWidget::sigIsComplete, pages[i + 1], &PrivilegeWidget::slotCheckComplete);
    } else {
      connect(pages[i], &PrivilegeWidget::sigIsComplete, this, &PrivilegeWizard::sigIsComplete);
    }
  }
  // Comes after all the wiring, so that even an immediate answer finds the next page connected.
  emit sigCheckComplete();
}

void PrivilegeWizard::slotShowWidget(QWidget* page) {
  // The page is chosen before show(), so the window does not first appear with another one.
  setCurrentWidget(page);
  show();
  emit sigNotComplete();
}

void PrivilegeWizard::slotShutdownButtonClicked() {
  close();
  requestShutDownDialog();
}

void PrivilegeWizard::forceMaximizeAndRaise() { bringWindowToFront(this); }

}  // namespace korvi::ui
