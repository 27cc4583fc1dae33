<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>global</name>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Copyright © %1 Tolvern Inc. All rights reserved.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Once log out, connection from this device will be cut off. Are you sure you want to continue?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Help</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Log out</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>About</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Canceled</source>
        <translation>Abgebrochen</translation>
    </message>
    <message>
        <source>Korvi Backup is already running.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No available volume to take snapshot for.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Agent</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Apply advanced settings</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot find snapshot of {volume_name}. Performing full backup instead.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to show the prompt. Please try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connecting to server...&#xa0;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Idle</source>
        <translation>Bereit</translation>
    </message>
    <message>
        <source>Date &amp; Time</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Internet connection error. Check your Internet connection and try again.</source>
        <translation>Fehler bei der Internetverbindung. Überprüfen Sie Ihre Internetverbindung und versuchen Sie es erneut.</translation>
    </message>
    <message>
        <source>You have used up your quota of capacity. Please contact the administrator for extra space.</source>
        <translation>Ihr Speicherkontingent ist aufgebraucht. Wenden Sie sich für zusätzlichen Speicherplatz an den Administrator.</translation>
    </message>
    <message>
        <source>:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Protect your device with Korvi Backup</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed</source>
        <translation>Fehlgeschlagen</translation>
    </message>
    <message>
        <source>Partially Successful</source>
        <translation>Teilweise erfolgreich</translation>
    </message>
    <message>
        <source>Korvi Backup provides protection for the entire device. All data, applications, and system configurations will be backed up according to your schedules.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Keep all versions within the last %1 months</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Upgrading backup service database. Please keep this window open if you wish to launch the agent automatically after upgrade.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Backup by event</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Establishing connection...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Korvi Backup for Mac</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>installer package</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Backed up every %1 hours</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This device was removed from the account.</source>
        <translation>Dieses Gerät wurde aus dem Konto entfernt.</translation>
    </message>
    <message>
        <source>unknown type of event</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to read and upload the volume content of {volume_name}.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Task {task} was canceled by the configured backup window.</source>
        <translation>Die Aufgabe {task} wurde durch das eingerichtete Sicherungsfenster abgebrochen.</translation>
    </message>
    <message>
        <source>Backup task {task} is not allowed to be run during this period of time due to the configured backup window.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Task {task} was resumed due to the configured backup window.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Starting to take a snapshot for {volume_name}.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Restore path {path} restored.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The path {path} was skipped (path already exists).</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The path {path} was overwritten (path already exists).</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to create the restore path {path}.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Starting to take a snapshot set for {volume_name}.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to take snapshot set for {volume_name}. Retrying.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Snapshot set for {volume_name} successfully taken.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to find the snapshot of {volume_name}. The snapshot might be deleted by the operating system, third-party applications, or other reasons. Please try to back up again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unsupported file type: {path}</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to restore the metadata of {path}.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to create the restoration path {path} because folder {parent_path} does not exist.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to create the restoration path {path} because it conflicts with the file in {parent_path}.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Snapshot for {volume_name} successfully taken.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>{volume_name} will not be backed up. (Reason: unsupported file system type)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to back up {volume_name}. (Reason: invalid function, Error Code: {error_code}) Please contact Tolvern Technical Support for assistance.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No permission to restore path {path} because it might be protected by operating system settings, anti-virus software, or others.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Insufficient directory quota.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Retrieving device information.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Starting to upload device information.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to upload the device information. Please check the network settings and try again later.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>{volume_name} will not be backed up. (Reason: unsupported dynamic volume type)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>{volume_name} has a bad cluster in {interval_start} - {interval_end}. The interval is skipped.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Device information successfully uploaded.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Keep all versions</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>{volume_name} will not be backed up. (Reason: Unsupported removable media.)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>{volume_name} will not be backed up. (Reason: External hard drive is excluded in the task.)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>{volume_name} will not be backed up. (Reason: Unsupported disk type.)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>{volume_name} will not be backed up. (Reason: Unsupported file system.)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>{volume_name} will not be backed up. (Reason: Unidentified file system.)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>{volume_name} will not be backed up. (Reason: Unable to obtain volume information.)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>{volume_name} will not be backed up. (Reason: Unsupported disk bus type.)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Korvi Backup</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>By event: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Almost there</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Next backup:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to perform this action because the network connection is unstable or the service is busy. Try again later.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Event</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Backing up...</source>
        <translation>Sicherung läuft...</translation>
    </message>
    <message>
        <source>Unknown error.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The service cannot be activated normally. Please reboot your device and try again. If the problem remains, please contact Tolvern Technical Support.&#xa0;</source>
        <translation>Der Dienst kann nicht normal gestartet werden. Starten Sie Ihr Gerät neu und versuchen Sie es erneut. Wenden Sie sich an den technischen Support von Tolvern, wenn das Problem weiterhin besteht.&#xa0;</translation>
    </message>
    <message>
        <source>Error&#xa0;</source>
        <translation>Fehler&#xa0;</translation>
    </message>
    <message>
        <source>Processing...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No backup schedule</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The agent failed to be updated.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Closing this application will not stop the backup service.&#xa0;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This device is connected to a different server. Sign out first to connect to another one.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Restore task was complete.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Disconnected from the server.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The connection to the server expired. Sign in again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The current version of the agent is older. Please update the agent.</source>
        <translation>Die Version des Agenten ist veraltet. Bitte aktualisieren Sie den Agenten.</translation>
    </message>
    <message>
        <source>Failed to upgrade backup service. Please contact Tolvern Technical Support for assistance.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Korvi Backup is running in the menu bar.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The server&apos;s certificate has changed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Paused by the backup window</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Monday</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Wednesday</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Saturday</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sunday</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Tuesday</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Terms of Service</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Privacy Statement</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Preparing for backup...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Version</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Friday</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Last backup:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Signout</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Screen lock</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Weekly (%2 every %1)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Device power on</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 days ago</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 hours ago</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 day ago</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 hour ago</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Just now</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 minute ago</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 minutes ago</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Internet connection error. Check your Internet connection.</source>
        <translation>Fehler bei der Internetverbindung. Überprüfen Sie Ihre Internetverbindung.</translation>
    </message>
    <message>
        <source>This device conflicts with another device. Sign in again if you want to back up this device instead of the other one. Please note that the other device will no longer be backed up after that.</source>
        <translation>Dieses Gerät steht in Konflikt mit einem anderen Gerät. Melden Sie sich erneut an, wenn Sie dieses Gerät anstelle des anderen sichern möchten. Das andere Gerät wird danach nicht mehr gesichert.</translation>
    </message>
    <message>
        <source>Backup scope</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Entire device</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Entire device (external drives included)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Specified volumes (%1)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>System volume</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>More details can be found on the console.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Account %1 was signed in.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>We will back up this device right after finishing setting up the agent. You can configure backup policies on the &lt;a style=&quot;color:#00A282; text-decoration:none; &quot; href=&quot;%1&quot;&gt;console&lt;/a&gt;.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Thursday</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Local backup file corrupted.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Ready</source>
        <translation>Bereit</translation>
    </message>
    <message>
        <source>The specified volume in the %1 policy wasn&apos;t backed up. It doesn&apos;t exist on the device.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Restore task failed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Restore task was partially complete.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Restore task started.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Backup task failed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Backup task was complete.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Backup task was partially successful.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Backup task started.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The scheduled backup didn&apos;t start because the device is already backing up.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Backup task triggered by {trigger_event}.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Reading and uploading the volume content of {volume_name}.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>You haven&apos;t set up the Korvi Encryption Key. You must set it up on the &lt;a style=&quot;color:#00A282; text-decoration:none; &quot; href=&quot;%1&quot;&gt;console&lt;/a&gt; before starting to back up devices.</source>
        <translation>Sie haben den Korvi-Verschlüsselungsschlüssel noch nicht eingerichtet. Richten Sie ihn in der &lt;a style=&quot;color:#00A282; text-decoration:none; &quot; href=&quot;%1&quot;&gt;Konsole&lt;/a&gt; ein, bevor Sie Geräte sichern.</translation>
    </message>
    <message>
        <source>Insufficient storage on local disk.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Local file system is read-only.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Local disk I/O error.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Insufficient system memory.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No permissions to the local disk.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Korvi Backup storage limit already reached.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Estimated time to finish: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Successful</source>
        <translation>Erfolgreich</translation>
    </message>
    <message>
        <source>Network socket couldn&apos;t receive data because the Korvi Backup server is busy.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Account or password authentication failed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to connect to the Korvi Backup server.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>DNS resolution failed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Europe</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Personal</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&lt;a class=&quot;link-font&quot; href=&quot;https://kb.korvi.example/backup/snapshot-not-found&quot;&gt;Cannot find any snapshot of {volume_name}.&lt;/a&gt; Performing a full backup instead.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>You haven&apos;t finish setting the Korvi Encryption Key. Go to &lt;a style=&quot;color:#00A282; text-decoration:none; &quot; href=&quot;%1&quot;&gt;Korvi Backup console&lt;/a&gt; to complete the setup.</source>
        <translation>Die Einrichtung des Korvi-Verschlüsselungsschlüssels ist nicht abgeschlossen. Schließen Sie sie in der &lt;a style=&quot;color:#00A282; text-decoration:none; &quot; href=&quot;%1&quot;&gt;Korvi Backup-Konsole&lt;/a&gt; ab.</translation>
    </message>
    <message>
        <source>&lt;div style=&quot;color: #0A9CFF; font-weight: bold&quot;&gt;%1&lt;/div&gt; processed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Device time incorrect. Sync the device time before the next backup.</source>
        <translation>Die Gerätezeit ist falsch. Synchronisieren Sie die Gerätezeit vor der nächsten Sicherung.</translation>
    </message>
    <message>
        <source>Backup task failed because the device time was incorrect. Sync the device time and try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Korvi Backup Personal (monthly)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Korvi Backup Business (%1)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Korvi Backup Personal (yearly)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Limit upload speed within a specific time range every day</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Close</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Let&apos;s Start</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Not Now</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Backed up daily at %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Recovery Portal</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Business</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Data Center</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>North America</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Seattle</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Frankfurt </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Invalid certificate. Run Windows Update to renew your certificate. Refer to &lt;a class=&quot;link-font&quot; style=&quot;color:#00A282; text-decoration:none;&quot; href=&quot;https://kb.korvi.example/agent/renew-certificate&quot;&gt;Knowledge Center&lt;/a&gt;.</source>
        <translation>Ungültiges Zertifikat. Erneuern Sie Ihr Zertifikat mit Windows Update. Weitere Informationen finden Sie im &lt;a class=&quot;link-font&quot; style=&quot;color:#00A282; text-decoration:none;&quot; href=&quot;https://kb.korvi.example/agent/renew-certificate&quot;&gt;Knowledge Center&lt;/a&gt;.</translation>
    </message>
    <message>
        <source>Login status error. Make sure you installed the latest version of the agent and sign in again.</source>
        <translation>Fehler beim Anmeldestatus. Stellen Sie sicher, dass die neueste Version des Agenten installiert ist, und melden Sie sich erneut an.</translation>
    </message>
    <message>
        <source>Next day</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Done</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Automated daily backup</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Backup schedule</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Backup Policy</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Not backed up yet</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Plan</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Activity</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Authentication failed. Sign out from the agent and sign in again.</source>
        <translation>Authentifizierung fehlgeschlagen. Melden Sie sich beim Agenten ab und wieder an.</translation>
    </message>
    <message>
        <source>Unauthorized account. Contact your Korvi Backup administrator and sign in again.</source>
        <translation>Nicht autorisiertes Konto. Wenden Sie sich an Ihren Korvi Backup-Administrator und melden Sie sich erneut an.</translation>
    </message>
    <message>
        <source>You&apos;re all set for backup. Do you want to back up this device right now?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Go to Security &amp; Privacy and enable system extensions for Korvi Backup.</source>
        <translation>Öffnen Sie „Sicherheit &amp; Datenschutz“ und aktivieren Sie die Systemerweiterungen für Korvi Backup.</translation>
    </message>
    <message>
        <source>Save</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sign in on your browser</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to run asr (Apple Software Restore) on {volume_name}. Performing full backup instead.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot find {volume_name} data on Korvi Backup data volume. Performing full backup instead.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Starts creating Korvi Backup data volume.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Finished taking snapshots.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Starts taking snapshots.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Backup failed. (Reason: &lt;a class=&quot;link-font&quot; href=&quot;https://kb.korvi.example/mac/allow-kernel-extension&quot;&gt;Kernel extensions aren&apos;t enabled&lt;/a&gt;)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Successfully read the content of volume {volume_name}.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Einstellungen</translation>
    </message>
    <message>
        <source>An upload speed limit of %1 Mbps from %2 to %3 is set for this device in the backup policy on the console. The lower of the two limits applies.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>An upload speed limit of %1 Mbps is set for this device in the backup policy on the console. The lower of the two limits applies.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Attention: Uploading 100 GB of data can take up to %1 hour</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Attention: Uploading 100 GB of data can take up to %1 hours</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Attention: Uploading 100 GB of data can take up to %1 minute</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Attention: Uploading 100 GB of data can take up to %1 minutes</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot start the backup due to connection issues. Make sure your Internet connection is stable.</source>
        <translation>Die Sicherung kann wegen Verbindungsproblemen nicht gestartet werden. Stellen Sie sicher, dass Ihre Internetverbindung stabil ist.</translation>
    </message>
    <message>
        <source>Failed to run asr (Apple Software Restore) on {volume_name}. Restart your Mac and run First Aid to repair the disk.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Full Disk Access required</source>
        <translation>Festplattenvollzugriff erforderlich</translation>
    </message>
    <message>
        <source>You have used 85% of your total storage (%1).</source>
        <translation>Sie haben 85 % Ihres gesamten Speichers (%1) belegt.</translation>
    </message>
    <message>
        <source>Some sectors of disk {volume_name} are defective. Follow &lt;a class=&quot;link-font&quot; href=&quot;https://kb.korvi.example/mac/repair-disk&quot;&gt;these steps&lt;/a&gt; to solve this issue.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File {inode_number} on disk {volume_name} is defective. Follow &lt;a class=&quot;link-font&quot; href=&quot;https://kb.korvi.example/mac/repair-disk&quot;&gt;these steps&lt;/a&gt; to solve this issue.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Continue</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Grant Access</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Allow</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Incorrect password.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter your password to allow the agent to access APFS volumes on this Mac.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Grant access to APFS volumes</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Username</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enable the Korvi Backup agent.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select the Korvi Backup agent.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Your Mac is running macOS 13 or later. To fully protect it using the agent, you must allow Full Disk Access.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Your Mac is running an operating system earlier than macOS 13. To back up its external devices, you must allow Full Disk Access.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>After allowing the extension, restart your Mac and the agent.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Kernel extensions create virtual disks to save snapshots during backups. Follow these steps to enable it for the Korvi Backup agent.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Allow kernel extensions</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&lt;span style=&quot;color:%1&quot;&gt;Your Mac will shut down during the configuration. Read these instructions on another device.&lt;/span&gt;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Shut down this Mac, then press and hold the power button to enter the recovery mode. You can modify your security policy in recovery mode.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Shut Down</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Korvi Backup Enterprise (%1)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to back up your Mac. (Reason: &lt;a class=&quot;link-font&quot; href=&quot;https://kb.korvi.example/mac/secure-token&quot;&gt;Secure token inaccessible&lt;/a&gt;)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Korvi Backup %1</source>
        <translation>Korvi Backup %1</translation>
    </message>
    <message>
        <source>Your device was backed up.</source>
        <translation>Ihr Gerät wurde gesichert.</translation>
    </message>
    <message>
        <source>Backup successful</source>
        <translation>Sicherung erfolgreich</translation>
    </message>
    <message>
        <source>You have used 95% of your total storage (%1).</source>
        <translation>Sie haben 95 % Ihres gesamten Speichers (%1) belegt.</translation>
    </message>
    <message>
        <source>The backup agent requires an update. Download the latest version of the agent from the Korvi Backup console.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>System extension required</source>
        <translation>Systemerweiterung erforderlich</translation>
    </message>
    <message>
        <source>Check the activity logs in the agent for more information.</source>
        <translation>Weitere Informationen finden Sie in den Aktivitätsprotokollen des Agenten.</translation>
    </message>
    <message>
        <source>Open Korvi Backup</source>
        <translation>Korvi Backup öffnen</translation>
    </message>
    <message>
        <source>Device removed</source>
        <translation>Gerät entfernt</translation>
    </message>
    <message>
        <source>Error code {error_code}: Failed to restore path {path}.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The server&apos;s certificate cannot be verified. Do you want to continue?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The server&apos;s certificate has changed. Do you want to trust the new certificate?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Click &lt;img style=&apos;vertical-align:bottom&apos; src=&apos;%1&apos; height=&apos;%2&apos;/&gt; to unlock the preference pane.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Go to Security &amp; Privacy &gt; &lt;a style=&quot;color:%1; text-decoration:%2;&quot; href=&quot;x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles&quot; target=&quot;_blank&quot;&gt;Full Disk Access&lt;/a&gt;.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Go to &lt;a style=&quot;color:%1; text-decoration:%2;&quot; href=&quot;x-apple.systempreferences:com.apple.preference.security?General&quot; target=&quot;_blank&quot;&gt;Security &amp; Privacy&lt;/a&gt;.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Follow &lt;a class=&quot;link-font&quot; href=&quot;https://kb.korvi.example/mac/allow-kernel-extension&quot;&gt;these instructions&lt;/a&gt; to allow the kernel extension.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>We&apos;ve opened a new browser tab for you to sign in. Then, we will guide you to the next step.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The agent neither saves nor transfers what you enter here. &lt;a class=&quot;link-font&quot; href=&quot;https://kb.korvi.example/mac/filevault&quot;&gt;Learn more about FileVault&lt;/a&gt;.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The server&apos;s certificate does not match its host name. Do you want to continue?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Account</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Learn how to &lt;a class=&quot;link-font&quot; href=&quot;https://kb.korvi.example/agent/certificate-verification&quot;&gt;verify the certificate&lt;/a&gt;.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The server does not support this feature.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This device has been removed from the account. Go to the Korvi Backup console for more information.</source>
        <translation>Dieses Gerät wurde aus dem Konto entfernt. Weitere Informationen finden Sie in der Korvi Backup-Konsole.</translation>
    </message>
    <message>
        <source>Error code &lt;a class=&quot;link-font&quot; href=&quot;https://kb.korvi.example/backup/error-codes&quot;&gt;{error_code}&lt;/a&gt;: Failed to run asr (Apple Software Restore) on {volume_name}.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error code {error_code}: Failed to back up {volume_name} because access was denied. Check the snapshot permissions.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error code {error_code}: Failed to back up {volume_name} because the device is busy.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error code {error_code}: Failed to back up {volume_name} because the path can&apos;t be found. Contact Tolvern Technical Support for assistance.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error code {error_code}: Failed to back up {volume_name} because the sector can&apos;t be found. Contact Tolvern Technical Support for assistance.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error code {error_code}: Failed to read the snapshot. Check and fix the disk errors.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error code {error_code}: Failed to open {volume_name}. Contact Tolvern Technical Support for assistance.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error code {error_code}: Failed to take a snapshot for {volume_name}.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error code &lt;a class=&quot;link-font&quot; href=&quot;https://kb.korvi.example/backup/error-codes&quot;&gt;{error_code}&lt;/a&gt;: Failed to back up {volume_name} because access was denied.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error code &lt;a class=&quot;link-font&quot; href=&quot;https://kb.korvi.example/backup/error-codes&quot;&gt;{error_code}&lt;/a&gt;: Failed to back up {volume_name} because of an invalid function.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error code &lt;a class=&quot;link-font&quot; href=&quot;https://kb.korvi.example/backup/error-codes&quot;&gt;{error_code}&lt;/a&gt;: Failed to back up {volume_name} because the path can&apos;t be found.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error code &lt;a class=&quot;link-font&quot; href=&quot;https://kb.korvi.example/backup/error-codes&quot;&gt;{error_code}&lt;/a&gt;: Failed to back up {volume_name} because the sector can&apos;t be found.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error code &lt;a class=&quot;link-font&quot; href=&quot;https://kb.korvi.example/backup/error-codes&quot;&gt;{error_code}&lt;/a&gt;: Failed to read the snapshot.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error code &lt;a class=&quot;link-font&quot; href=&quot;https://kb.korvi.example/backup/error-codes&quot;&gt;{error_code}&lt;/a&gt;: Failed to open {volume_name}.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error code &lt;a class=&quot;link-font&quot; href=&quot;https://kb.korvi.example/backup/error-codes&quot;&gt;{error_code}&lt;/a&gt;: Failed to take a snapshot for {volume_name}.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to back up {volume_name} because &lt;a class=&quot;link-font&quot; href=&quot;https://kb.korvi.example/mac/full-disk-access&quot;&gt;Full Disk Access&lt;/a&gt; isn&apos;t enabled. You need to enable the option in &lt;a class=&quot;link-font&quot; href=&quot;x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles&quot;&gt;System Preference&lt;/a&gt;.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to mount {volume_name}. (Reason: Encrypted volumes cannot be mounted.)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Storage is full</source>
        <translation>Speicher voll</translation>
    </message>
    <message>
        <source>Storage is almost full</source>
        <translation>Speicher fast voll</translation>
    </message>
    <message>
        <source>Enter the verification code</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The disk is full.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The connection was not found.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Permitted group:&#xa0;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Server connection error. Try again later.</source>
        <translation>Fehler bei der Verbindung zum Server. Versuchen Sie es später erneut.</translation>
    </message>
    <message>
        <source>{volume_name} will not be backed up. (Reason: Unsupported file system)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>(Custom)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Limit the upload speed so that backups do not take up all the bandwidth. Changes take effect within minutes after you save them. &lt;a class=&quot;link-font&quot; href=&quot;https://kb.korvi.example/backup/upload-speed&quot;&gt;Learn more&lt;/a&gt;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Data upload speed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Limit to</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>End at</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Maximum</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Start at</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Mbps (%1 MB/s)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Minimum: 5; Maximum: 9,999</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Server information</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Authentication failed.&#xa0;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IP address not allowed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The IP address of this device is not allowed to connect to the server. Contact your administrator.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The administrator requires 2-step verification for your account.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Detected a kernel panic. You need to reset the &lt;a class=&quot;link-font&quot; href=&quot;https://kb.korvi.example/mac/reset-smc&quot;&gt;SMC&lt;/a&gt; and &lt;a class=&quot;link-font&quot; href=&quot;https://kb.korvi.example/mac/reset-nvram&quot;&gt;NVRAM&lt;/a&gt;.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to create the backup task.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Too many failed attempts. Try again later.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Insufficient storage space.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to query the backup service.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The backup data is corrupted.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The backup destination was created by a newer version of the agent. Please update the agent.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Backed up every %1 hour</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter the name and password of an administrator.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Application-aware backup</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cache size (GB)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Change backup type</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The verification report was created.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Do you want to confirm the authentication?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to create the backup destination.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This task is not allowed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter the server address</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Administrator password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Administrator username</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to get the host name of this device.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This account cannot grant access to APFS volumes. Enter another admin account.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This account doesn&apos;t have administrative privileges. Enter an admin account.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>To perform block-level incremental backups, the Korvi Backup agent uses Apple Software Restore (asr) technology to take and compare snapshots for Apple File System (APFS). APFS volume access must be granted for the agent.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enable Full Disk Access in Privacy &amp; Security.</source>
        <translation>Aktivieren Sie den Festplattenvollzugriff unter „Datenschutz &amp; Sicherheit“.</translation>
    </message>
    <message>
        <source>Your organization limits the upload speed of this device to %1 Mbps from %2 to %3. The lower of the two limits applies.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Your organization limits the upload speed of this device to %1 Mbps. The lower of the two limits applies.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enable Full Disk Access</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Follow the wizard to grant required permissions to the agent.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This username does not exist.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to take a snapshot for {volume_name}. (Reason: &lt;a class=&quot;link-font&quot; href=&quot;https://kb.korvi.example/mac/full-disk-access&quot;&gt;Full Disk Access isn&apos;t enabled&lt;/a&gt;)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The Korvi Backup agent is not activated</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The version of the agent is not supported by the server.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>To perform block-level incremental backups, the Korvi Backup agent uses Apple Software Restore (asr) technology to take and compare snapshots for Apple File System (APFS). Follow these steps to enable Full Disk Access for the agent.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Exit code {exit_code}: Unable to execute the post-thaw script {script_result_path}.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Successfully executed the post-thaw script.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Exit code {exit_code}: Ignored the unsuccessful execution of post-thaw script {script_result_path}.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Terminated the post-thaw script {script_result_path} because it timed out.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Successfully executed the pre-freeze script.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Exit code {exit_code}: Cannot execute the pre-freeze script {script_result_path}.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Exit code {exit_code}: Ignored the unsuccessful execution of pre-freeze script {script_result_path}.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Terminated the pre-freeze script {script_result_path} because it timed out.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to access the pre-freeze/post-thaw script files on the client device.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to access the pre-freeze/post-thaw script file on Korvi Backup.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The size of the pre-freeze/post-thaw script files exceeds the 32 KB limit.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to upload the script output.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter the authentication token</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Invalid authentication token.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sign In</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sign in again</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Edit connection</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Status</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connect</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Continue Anyway</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Korvi Backup Business (yearly)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cache location</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Data volume</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Address</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Backup cache</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Backup destination</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>None</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Backup type</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Personal computer</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Physical server</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Changing the backup type starts a new backup chain. Do you want to continue?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Disabled</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enabled</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter the username</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Signed out.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Permitted user:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Recent activity</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Retention policy</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Paused</source>
        <translation>Angehalten</translation>
    </message>
    <message>
        <source>Restoring...</source>
        <translation>Wiederherstellung läuft...</translation>
    </message>
    <message>
        <source>Taking a snapshot...</source>
        <translation>Snapshot wird erstellt...</translation>
    </message>
    <message>
        <source>Backed up</source>
        <translation>Gesichert</translation>
    </message>
    <message>
        <source>Template</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Trust Certificate</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sign in with your Korvi Backup account.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sign in</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Review the backup settings of this device.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Summary</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Edit backup type</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The connection already exists.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to create the backup task because of an internal error.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Different server.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to edit the connection.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Invalid verification code.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No storage quota left.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The backup service is offline. Make sure it is running and try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Service offline.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The server&apos;s certificate does not match its host name.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to verify the server&apos;s certificate.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The backup destination already exists.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The backup destination was created by an older version of the agent.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The backup destination was created by an older version of the agent and must be upgraded.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Account expired.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This account has expired. Contact your administrator.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This account has no permission to back up.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The account was not found.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The account was renamed. Sign in again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Incorrect username or password.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Are you sure you want to sign out?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Which type of device is this?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sign-in canceled.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sign-out canceled.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Authentication confirmed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connected.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>For details, see the log files.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Edit the connection</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter the verification code:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter the password:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter the proxy password:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter the username:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Reloaded.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Try again? [y/N]</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Confirm the authentication again?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Confirm signing out again?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Choose the device type again?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Service status</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to save the changes.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File operation failed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No connection.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to parse the file.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Syntax error.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Invalid username.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Allow kernel extensions for the Korvi Backup agent.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Korvi Backup console</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Backup task was canceled because Korvi Backup agent restarted. Possible reasons: Device reboot or unexpected shutdown.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Restore task was canceled.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Backup task was canceled.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot mount the default backup volume. Restart your Mac.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Default policy (personal computer)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Default policy (physical server)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Europe - Frankfurt</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>APAC - Taiwan</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>North America - Seattle</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
