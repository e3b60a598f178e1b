// Start and stop of the mail services and the process-wide mail objects. The start is the one
// place of the mail side that reads the configuration: every worker gets its values in the
// environment built here.
#include "mail/services/mail_services.h"

#include <memory>

#include "core/manager_thread.h"
#include "core/str_utils.h"
#include "core/system_parameters.h"
#include "core/worker_threads.h"
#include "mail/pop3d/pop3_replies.h"
#include "mail/pop3d/pop3_server.h"
#include "mail/smtpd/smtp_replies.h"
#include "mail/smtpd/smtp_server.h"
#include "mail/store/document_archive.h"
#include "platform/socket.h"

namespace tovenmarsh::mail {

namespace {

constexpr int kDaemonIntervalMinutes = kQueueDaemonIntervalMinutes;
constexpr int kMailConnections = 10;
// SMTP and POP3 connections served at once per client address: one host cannot hold every
// slot. Hosts of the relay networks (the installation's own, loopback by default) may hold all
// but one on SMTP: a gateway or a program on this machine handing over mail on many sessions at
// once would otherwise have half of them waiting, and intake would run at half its width.
constexpr int kMailConnectionsPerAddress = kMailConnections / 2;

void WakeEvent(std::atomic<platform::TEvent*>& event) {
  platform::TEvent* wake = event.load(std::memory_order_acquire);
  // The events belong to the manager's registry, which frees them once it has shut down.
  if (wake != nullptr && !core::IsShutDown()) wake->SetEvent();
}

TMailFolders InstallationMailFolders(const core::TSystemParameters& parameters) {
  return MailFoldersAt(parameters.QueueFolder(), parameters.MailFolder(), parameters.DocumentFolder());
}

}  // namespace

TMailEnvironment InstallationMailEnvironment() {
  const core::TSystemParameters& parameters = core::SystemParameters();
  TMailEnvironment environment;
  environment.folders = InstallationMailFolders(parameters);
  environment.hostName = parameters.HostName();
  environment.productName = parameters.ProductName();
  environment.now = [] { return platform::Now(); };
  environment.openDirectory = [] { return OpenInstallationDirectory(); };
  environment.relayNetworks = parameters.GetString("RelayNetworks");
  return environment;
}

TMailServices& MailServices() {
  static TMailServices services;
  return services;
}

TMailEnvironment MailServicesEnvironment() {
  TMailEnvironment environment = InstallationMailEnvironment();
  environment.wakeQueue = [] { WakeQueueDaemon(); };
  return environment;
}

TQueueEnvironment InstallationQueueEnvironment(TMailServices& services) {
  TQueueEnvironment environment;
  const TMailEnvironment mail = InstallationMailEnvironment();
  environment.folders = mail.folders;
  environment.hostName = mail.hostName;
  environment.now = mail.now;
  environment.openDirectory = mail.openDirectory;
  environment.documents = &InstallationDocumentStore();
  environment.relayList = &services.relayList;
  const core::TSystemParameters& parameters = core::SystemParameters();
  environment.maillistMaxDepth = core::TextToInt(parameters.GetString("MaillistMaxDepth"));
  environment.relayMinutes = RelayMinSetting(parameters.GetString("RelayMin"), parameters.GetInt("RelayMin"));
  // Archives and deletes of finished queue files run beside the next deliveries, and each one
  // wakes the daemon as it ends.
  environment.finishAside = true;
  environment.wake = [&services] { WakeEvent(services.queueDaemonWake); };
  return environment;
}

TQueueDaemonEnvironment InstallationQueueDaemonEnvironment(TMailServices& services) {
  TQueueDaemonEnvironment environment;
  environment.queue = InstallationQueueEnvironment(services);
  environment.runningRelayTasks = &services.relayTasks;
  // Each task reads the configuration when it is made, so a changed relay server applies to the
  // next task.
  environment.startRelayTask = [&services](core::TDaemon& owner) {
    core::StartTask(&owner, RelayTaskClass(InstallationRelayEnvironment(services)), platform::TThreadPriority::Lowest);
  };
  return environment;
}

TRelayEnvironment InstallationRelayEnvironment(TMailServices& services) {
  TRelayEnvironment environment;
  const core::TSystemParameters& parameters = core::SystemParameters();
  environment.list = &services.relayList;
  environment.folders = InstallationMailFolders(parameters);
  environment.now = [] { return platform::Now(); };
  environment.hostName = parameters.HostName();
  environment.relayServer = parameters.GetString("RelayServer");
  environment.retries = parameters.GetInt("RelayRetries");
  environment.port = kSMTPPort;
  environment.lookupMx = platform::LookupMailExchangers;
  environment.runningTasks = &services.relayTasks;
  environment.wakeQueue = [&services] { WakeEvent(services.queueDaemonWake); };
  return environment;
}

TPOPMailEnvironment InstallationPOPMailEnvironment(TMailServices& services) {
  const core::TSystemParameters& parameters = core::SystemParameters();
  TPOPMailEnvironment environment;
  environment.accounts = &services.extAccountList;
  environment.folders = InstallationMailFolders(parameters);
  environment.hostName = parameters.HostName();
  environment.now = [] { return platform::Now(); };
  environment.openStore = [] { return OpenInstallationCollectionStore(); };
  environment.port = kPOP3Port;
  environment.runningTasks = &services.popMailTasks;
  environment.wakeQueue = [&services] { WakeEvent(services.queueDaemonWake); };
  return environment;
}

void StartMailServices(const TMailServiceClasses& classes) {
  TMailServices& services = MailServices();
  services.relayList.Clear();
  services.extAccountList.Clear();
  services.relayTasks.store(0);
  services.popMailTasks.store(0);
  services.queueDaemonWake.store(nullptr);
  services.popMailDaemonWake.store(nullptr);
  // Nothing writes to the mail folders yet.
  {
    const std::unique_ptr<TMailDirectory> directory = OpenInstallationDirectory();
    RecoverQueueFolder(InstallationMailFolders(core::SystemParameters()), directory.get());
  }

  core::TDaemon& collection = core::StartDaemon(PopMailDaemonClass(InstallationPOPMailEnvironment(services)),
                                                kDaemonIntervalMinutes, platform::TThreadPriority::Lowest);
  services.popMailDaemonWake.store(collection.WakeEvent(), std::memory_order_release);
  core::TDaemon& queue =
      core::StartDaemon(classes.queueDaemon ? *classes.queueDaemon
                                            : QueueDaemonClass(InstallationQueueDaemonEnvironment(services)),
                        kDaemonIntervalMinutes, platform::TThreadPriority::Lowest);
  services.queueDaemonWake.store(queue.WakeEvent(), std::memory_order_release);
  const TMailEnvironment environment = MailServicesEnvironment();
  auto relayNetworks = std::make_shared<TClientNetworks>();
  relayNetworks->Parse(environment.relayNetworks);  // what cannot be read was logged at start
  // Clients that connect and then wait or trickle cannot lock others out: the policy of every
  // server that faces clients.
  // A client turned away, or made to give its slot up, is told so before the close.
  core::TConnectionPolicy smtp =
      core::ClientConnectionPolicy(kMailConnectionsPerAddress, [relayNetworks](uint32_t address) {
        return relayNetworks->Contains(platform::AddressToText(address));
      });
  smtp.refusal = smtp.givingWay =
      SMTPReplyLine(srNotAvailable, true, "", environment.productName, environment.hostName);
  core::StartTCPServer(25, SMTPServerClass(environment), kMailConnections, core::kListenBacklog, std::move(smtp));
  core::TConnectionPolicy pop3 = core::ClientConnectionPolicy(kMailConnectionsPerAddress);
  pop3.refusal = pop3.givingWay = POP3ReplyLine(prTemporary, "", environment.productName);
  core::StartTCPServer(110, POP3ServerClass(environment), kMailConnections, core::kListenBacklog, std::move(pop3));
  WakeQueueDaemon();
  WakePopMailDaemon();
}

void StopMailServices() {
  TMailServices& services = MailServices();
  services.queueDaemonWake.store(nullptr);
  services.popMailDaemonWake.store(nullptr);
  services.relayList.Clear();
  services.extAccountList.Clear();
}

void WakeQueueDaemon() { WakeEvent(MailServices().queueDaemonWake); }

void WakePopMailDaemon() { WakeEvent(MailServices().popMailDaemonWake); }

}  // namespace tovenmarsh::mail
