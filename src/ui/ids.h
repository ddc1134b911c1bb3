#pragma once
// Control and command ids of every window of the client, in one table.

// Main window (class KelpaTunWnd).
inline constexpr int kIdNodeList = 1001;
inline constexpr int kIdConnect = 1002;
inline constexpr int kIdImport = 1003;
inline constexpr int kIdRefresh = 1004;
inline constexpr int kIdTest = 1005;
inline constexpr int kIdSettings = 1006;
inline constexpr int kIdModeSwitch = 1007;
inline constexpr int kIdStatus = 1008;
inline constexpr int kIdSubscription = 1009;
inline constexpr int kIdNodeLine = 1010;
inline constexpr int kIdExpiry = 1011;
inline constexpr int kIdHint = 1012;
inline constexpr int kIdNodeCount = 1013;
inline constexpr int kIdToast = 1014;
inline constexpr int kIdAutoConnect = 1015;
inline constexpr int kIdLinkWhatsApp = 1016;
inline constexpr int kIdLinkGoogle = 1017;
inline constexpr int kIdMacPill = 1018;
inline constexpr int kIdCopyMac = 1019;

// Tray menu.
inline constexpr int kIdTrayShowHide = 4001;
inline constexpr int kIdTrayExit = 4002;

// Import dialog (KelpaTunImport).
inline constexpr int kIdImportUrl = 2001;
inline constexpr int kIdImportPasteQr = 2002;
inline constexpr int kIdImportChooseImage = 2003;
inline constexpr int kIdImportOk = 2004;
inline constexpr int kIdImportCancel = 2005;
inline constexpr int kIdImportNote = 2006;

// Custom-routing dialog (KelpaTunRoute).
inline constexpr int kIdRouteList = 2101;
inline constexpr int kIdRouteAdd = 2102;
inline constexpr int kIdRouteRemove = 2103;
inline constexpr int kIdRouteClose = 2104;
inline constexpr int kIdRouteNote = 2105;

// Add-rule dialog (KelpaTunRule).
inline constexpr int kIdRuleDomain = 2201;
inline constexpr int kIdRuleDirect = 2202;
inline constexpr int kIdRuleProxy = 2203;
inline constexpr int kIdRuleCancel = 2204;
inline constexpr int kIdRuleNote = 2205;

// Settings window (KelpaTunSettings).
inline constexpr int kIdSetMtu = 3002;
inline constexpr int kIdSetRemote = 3003;
inline constexpr int kIdSetClose = 3004;
inline constexpr int kIdSetVersion = 3005;
inline constexpr int kIdSetTips = 3006;
inline constexpr int kIdSetAbout = 3007;
inline constexpr int kIdSetUpdate = 3008;
inline constexpr int kIdSetUpdateStatus = 3009;
inline constexpr int kIdSetRuleCount = 3010;
inline constexpr int kIdSetManageRules = 3011;

// Timers of the main window.
inline constexpr unsigned kTimerToast = 1;
inline constexpr unsigned kTimerKeepAlive = 2;
