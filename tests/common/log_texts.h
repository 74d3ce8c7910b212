// SPDX-License-Identifier: Apache-2.0
// The log's scopes and messages that the tests check, as the libraries write them. These
// texts are fixed, misspellings included ("beacuse", "RecivePacket", "a exist"): hosts and
// their operators search the log for them. Each is the library's literal byte for byte (a
// message is its format, conversions and all; the test log_texts_match_library finds every
// one in the libraries' source), and a test that checks a log line takes its texts from
// here. Library code never includes this file.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

namespace log_texts {

// An entry as test_support::LogWatch::NewEntries gives it; with an empty message, the
// start every entry of that level and scope shares.
inline std::string Info(const std::string& scope, const std::string& message) {
  // No space follows the colon. Info("a::B", "") gives "INFO a::B:", and that closing colon keeps
  // a scope from matching a longer one that starts with the same name.
  return "INFO " + scope + ":" + message;
}
// Differs from Info in the level alone, so an entry logged at the other level does not compare
// equal even with the same scope and message.
inline std::string Error(const std::string& scope, const std::string& message) {
  return "ERROR " + scope + ":" + message;
}

namespace detail {
inline std::string Text(const std::string& value) { return value; }
// The pointer must not be null, since a std::string is built from it.
inline std::string Text(const char* value) { return value; }
// Limited to arithmetic types so that strings go to the overloads above. A char or a bool counts
// as a number here: 'A' becomes "65". The value's own type decides the text, not the conversion's
// letter: -1 gives "-1" even where the message has %u.
template <typename Number, typename = std::enable_if_t<std::is_arithmetic<Number>::value>>
std::string Text(Number value) {
  return std::to_string(value);
}
}  // namespace detail

// The message with its conversions (%d, %u, %s, %ws) replaced by the values in order. Where
// the values run out the text ends: Fill(kRecvFailedWithError) is the start that entries of
// any error number share.
template <typename... Values>
std::string Fill(const std::string& format, const Values&... values) {
  // The values become text up front, in the order given, which is the order the conversions use
  // them in. A wide string does not compile, so the value for a %ws is passed as narrow text.
  const std::vector<std::string> texts = {detail::Text(values)...};
  std::string text;
  std::size_t next = 0;
  for (std::string::size_type i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      text += format[i];
      continue;
    }
    // Only a conversion without a value ends the text; with values for all of them the rest of the
    // message follows. Fill(kClientRecvFailedWithError, 5) gives "recv failed with error:5,
    // recv_num_bytes:". Values beyond the last conversion are ignored.
    if (next == texts.size()) break;
    text += texts[next++];
    // The loop's own step passes the percent sign, so 2 more are skipped for %ws and 1 for a
    // single letter. Widths, longer forms and a doubled percent sign are not understood; a message
    // that uses one needs this line extended.
    i += format.compare(i, 3, "%ws") == 0 ? 2 : 1;
  }
  return text;
}

namespace scope {
// The network library's server.
inline const std::string kInitServerSocket = "basic_net_server::CBasicNetServer::InitServerSocket";
// These are std::string objects shared by the source files that include the header, and they are
// built at run time; the messages further down are constant arrays.
inline const std::string kServerStart = "basic_net_server::CBasicNetServer::ServerStart";
inline const std::string kBasicNetServerExit = "basic_net_server::CBasicNetServer::BasicNetServerExit";
inline const std::string kCloseSocket = "basic_net_server::CBasicNetServer::CloseSocket";
inline const std::string kSetServerListenPort = "basic_net_server::CBasicNetServer::SetServerListenPort";
// A free function of the namespace, so unlike its neighbours it has no class part.
inline const std::string kServerPacketProcess = "basic_net_server::ServerPacketProcess";
// Its client.
inline const std::string kInitClientSocket = "basic_net_client::CBasicNetClient::InitClientSocket";
inline const std::string kClientConnect = "basic_net_client::CBasicNetClient::ClientConnect";
// The export below ends in the same word but has another namespace and no class, so compare the
// full scope to tell the client object's entry from the export's.
inline const std::string kRecivePacket = "basic_net_client::CBasicNetClient::RecivePacket";
inline const std::string kSendItem = "basic_net_client::CBasicNetClient::SendItem";
inline const std::string kSetClientConnectPort = "basic_net_client::CBasicNetClient::SetClientConnectPort";
inline const std::string kBasicNetClientExit = "basic_net_client::CBasicNetClient::BasicNetClientExit";
// Its exports.
inline const std::string kProtocolClientRecivePacket = "net_protocol::ClientRecivePacket";
inline const std::string kProtocolClientSendPacket = "net_protocol::ClientSendPacket";
inline const std::string kProtocolClientBasicNetExit = "net_protocol::ClientBasicNetExit";
inline const std::string kProtocolServerRegistCallbackParam = "net_protocol::ServerRegistCallbackParam";
inline const std::string kProtocolServerStartUp = "net_protocol::ServerStartUp";
inline const std::string kProtocolServerBasicNetExit = "net_protocol::ServerBasicNetExit";
inline const std::string kUnloadQuenlink = "net_protocol::UnloadQuenlink";
// The disk library.
inline const std::string kGetDiskList = "Tivolan::GetDiskList";
inline const std::string kGetDiskSerialNumber = "Tivolan::GetDiskSerialNumber";
inline const std::string kGetDiskNumber = "Tivolan::GetDiskNumber";
inline const std::string kInitializeDisk = "Tivolan::InitializeDisk";
inline const std::string kVDSCreatePartition = "Tivolan::VDSCreatePartition";
inline const std::string kVDSGetVolumeUniqueIdByVolumePathName = "Tivolan::VDSGetVolumeUniqueIdByVolumePathName";
// Shares its last words with the service object's kAddAccessPath, as
// kVDSGetVolumeUniqueIdByVolumePathName does with its counterpart; a search for the bare function
// name would find both.
inline const std::string kVDSAddAccessPath = "Tivolan::VDSAddAccessPath";
// Its volume service object.
inline const std::string kVdsInit = "Tivolan::CVdsService::Init";
inline const std::string kInitVdsSwProvider = "Tivolan::CVdsService::InitVdsSwProvider";
inline const std::string kInitVdsSwPack = "Tivolan::CVdsService::InitVdsSwPack";
inline const std::string kInitVdsDisk = "Tivolan::CVdsService::InitVdsDisk";
inline const std::string kInitVdsVolume = "Tivolan::CVdsService::InitVdsVolume";
// kInitVdsVolume is the start of this text. Info and Error put a colon after the scope, so an
// entry start built from the shorter one does not match entries of this one.
inline const std::string kInitVdsVolume2 = "Tivolan::CVdsService::InitVdsVolume2";
inline const std::string kGetDiskByName = "Tivolan::CVdsService::GetDiskByName";
inline const std::string kCreatePartitionEx = "Tivolan::CVdsService::CreatePartitionEx";
inline const std::string kGetVolumePathByVolumeId = "Tivolan::CVdsService::GetVolumePathByVolumeId";
inline const std::string kGetVolumeUniqueIdByVolumePathName = "Tivolan::CVdsService::GetVolumeUniqueIdByVolumePathName";
inline const std::string kAddAccessPath = "Tivolan::CVdsService::AddAccessPath";
}  // namespace scope

// The network library's messages.
constexpr char kInitServerSocketSuccessful[] = "InitServerSocket successful";
constexpr char kBindFailedWithError[] = "bind failed with error:%d";
constexpr char kInitRecvSocketFailedWithError[] = "InitRecvSocket failed with error:%d";
constexpr char kAcceptSocketExhausted[] = "accept socket exhausted";
constexpr char kAcceptFailedWithError[] = "accept failed with error:%d";
// There is no space after the comma; Fill(kAcceptSuccessful, 3) gives "accept
// successful,accept_count:3".
constexpr char kAcceptSuccessful[] = "accept successful,accept_count:%d";
constexpr char kConnectionThreadNotStarted[] = "connection thread could not be started, connection closed";
constexpr char kClosesocketError[] = "closesocket error:%d";
constexpr char kWSACleanupError[] = "WSACleanup error:%d";
constexpr char kParameterError[] = "parameter error";
constexpr char kListenPort[] = "listen_port:%d";
// Once filled, this is also the start of kClientRecvFailedWithError filled with the same error.
// Where both could appear, compare whole entries or include the scope.
constexpr char kRecvFailedWithError[] = "recv failed with error:%d";
constexpr char kRecvDataSizeIsNotCorrect[] = "recv data size is not correct:%d";
constexpr char kNoPacketCallback[] = "no packet callback registered, connection closed";
constexpr char kSendDataSizeIsNotCorrect[] = "send data size is not correct:%u";
constexpr char kSendFailedWithError[] = "send failed with error:%d";
constexpr char kThreadInsideLibraryStays[] = "a thread is still inside after %u ms, the library stays loaded";
// Has the same words as kThreadInsideLibraryStays up to the comma. Filled with no value, both give
// "a thread is still inside after ", which cannot tell the two outcomes apart; pass the
// milliseconds to get the full text.
constexpr char kThreadInsideUnloadingAllTheSame[] = "a thread is still inside after %u ms, unloading all the same";
constexpr char kInitClientSocketSuccessful[] = "InitClientSocket successful";
constexpr char kConnectFailedWithError[] = "connect failed with error:%d";
constexpr char kClientConnectSuccessful[] = "ClientConnect successful";
constexpr char kRecvFailedParameterError[] = "recv failed beacuse of parameter error";
constexpr char kRecvFailedClientDisconnect[] = "recv failed beacuse of client disconnect";
constexpr char kSendRefusedNoItem[] = "send refused: no item";
// The 110 is part of the literal and takes no value: Fill(kSendRefusedSizes, 120, 5) gives "send
// refused: packet_size:120 is not 110 + payload_size:5".
constexpr char kSendRefusedSizes[] = "send refused: packet_size:%u is not 110 + payload_size:%u";
constexpr char kSendRefusedNoPayload[] = "send refused: no payload for payload_size:%u";
constexpr char kReconnectIt[] = "reconnect it";
constexpr char kConnectPort[] = "connect_port:%d";
constexpr char kClientRecvFailedWithError[] = "recv failed with error:%d, recv_num_bytes:%d";
constexpr char kSendItemFailed[] = "SendItem failed";
constexpr char kBasicNetClientExitFailed[] = "BasicNetClientExit failed";
constexpr char kServerStartFailed[] = "ServerStart failed";
constexpr char kBasicNetServerExitFailed[] = "BasicNetServerExit failed";

// The disk library's messages.
constexpr char kFindADisk[] = "find a disk, diskName %s, serialNumber:%s";
constexpr char kNoDiskMapGiven[] = "no disk map given";
constexpr char kSetupDiGetClassDevsFailed[] = "SetupDiGetClassDevs failed:%d";
constexpr char kFailedToGetStorageDescriptorHeader[] = "Failed to get storage descriptor header:%d";
constexpr char kFailedToGetDeviceNumber[] = "Failed to get device number:%d";
constexpr char kFailedToGenerateGuid[] = "Failed to generate guid:%d";
constexpr char kNoDiskSignatureFree[] = "no disk signature free after %d tries";
constexpr char kInvalidPartitionStyle[] = "invalid partition style:%d";
// The style comes first and the error second. Fill(kFailedToInitializeDisk, 1) gives "Failed to
// initialize disk to style 1:", the start shared by any error for that style.
constexpr char kFailedToInitializeDisk[] = "Failed to initialize disk to style %d:%d";
constexpr char kAccessPathTooLong[] = "access_path is longer than %d characters or not valid UTF-16";
// The conversion comes first, so Fill without a value gives an empty text, and an entry start
// built from it matches whatever that scope logs at that level. Pass the argument's name. The same
// goes for kArgumentTooLong.
constexpr char kArgumentIsNull[] = "%s is null";
constexpr char kArgumentTooLong[] = "%s is longer than %d characters";
constexpr char kVolumePathNeedsBytes[] = "volume path needs %d bytes, volume_path holds %d";
// Differs from kInvalidPartitionStyle in its first word and in the underscore.
constexpr char kUnknownPartitionStyle[] = "unknown partition_style:%d";
constexpr char kUnknownGptPartitionType[] = "unknown GPT partition_type:%d";
constexpr char kMbrTypeRefused[] = "MBR partition_type %d or boot_indicator %d refused";
constexpr char kNoRoomForAPath[] = "volume_path_size %d leaves no room for a path";
// The volume service object's messages.
constexpr char kUnableToCoInitialize[] = "Unable to CoInitialize:%d";
// Pass codes for %d as signed values: 0x80004005 is -2147467259 as a signed 32-bit number, but
// Fill would write 2147500037 for an unsigned one.
constexpr char kUnableToCoCreateInstance[] = "Unable to CoCreateInstance:%d";
constexpr char kUnableToLoadService[] = "Unable to LoadService:%d";
constexpr char kUnableToWaitForServiceReady[] = "Unable to WaitForServiceReady:%d";
constexpr char kVdsServiceLoaded[] = "VDS Service Loaded";
constexpr char kGetVdsSwProvider[] = "Get vds sw provider";
constexpr char kGetVdsPack[] = "Get vds pack";
constexpr char kGetVdsDisk[] = "Get vds disk: %ws";
// The two escaped bytes are not valid UTF-8, so they stay escapes to keep the match byte for byte.
// The space after them also ends the second escape, which would otherwise take in a following
// hexadecimal digit.
constexpr char kGetVdsVolume[] = "Get vds volume: %s\xA3\xAC name : %ws";
// The words after the number are part of the message, so a test for the whole entry needs the
// value. Without it the text stops at "QueryProviders:".
constexpr char kUnableToQueryProviders[] = "Unable to QueryProviders:%d or enum obj is null";
constexpr char kUnableToQueryPacks[] = "Unable to QueryPacks:%d or enum obj is null";
constexpr char kUnableToQueryDisks[] = "Unable to QueryDisks:%d or enum obj is null";
constexpr char kUnableToQueryVolumes[] = "Unable to QueryVolumes:%d or enum obj is null";
constexpr char kNextGaveNoObject[] = "Next gave no object %d times in a row, last:%d; enumeration abandoned";
constexpr char kFailedToGetProperties[] = "failed to GetProperties:%d";
// The digit stands before the colon, so "failed to GetProperties:" is not a start of this text.
constexpr char kFailedToGetProperties2[] = "failed to GetProperties2:%d";
constexpr char kFailedToFindTheDiskName[] = "failed to find the disk name";
constexpr char kUnableToGetDiskByName[] = "Unable to GetDiskByName:%ws";
constexpr char kUnableToQueryInterfaceOrNull[] = "Unable to QueryInterface:%d or the obj is null";
constexpr char kUnableToWaitCreatePartition[] = "Unable to Wait create partition finished:%d";
constexpr char kCreatePartitionWithVolumeId[] = "create partition with volume id: %s";
constexpr char kUnableToCreatePartitionEx[] = "Unable to CreatePartitionEx:%d";
// Ends like kCreatePartitionWithVolumeId; only the opening words tell a partition that was found
// from one that was created.
constexpr char kFindAExistPartition[] = "find a exist partition with volume id: %s";
constexpr char kExtendedOrMsrPartitionResult[] = "extended partition or msr partition result:%d";
// Counts characters where kVolumePathNeedsBytes counts bytes, and the end is worded differently
// too, so the two cannot stand in for each other.
constexpr char kVolumePathNeedsCharacters[] = "volume path needs %d characters, the buffer holds %d";
constexpr char kFailedToQueryInterfaceMF3[] = "failed to QueryInterface IID_IVdsVolumeMF3:%d";
// The colon right after MF keeps this from being a start of the MF3 message.
constexpr char kFailedToQueryInterfaceMF[] = "failed to QueryInterface IID_IVdsVolumeMF:%d";
constexpr char kFailedToQueryInterface[] = "failed to QueryInterface:%d";
constexpr char kFailedToQueryVolumeGuidPathnames[] = "failed to QueryVolumeGuidPathnames:%d";
constexpr char kFailedToFindTheVolumeId[] = "failed to find the volume id";
constexpr char kVolumePathNamesTwo[] = "volume path %ws names more than one volume";
constexpr char kVolumeIdNamesTwo[] = "volume id %s names more than one volume";
// The id's size comes first, then the limit: Fill(kUniqueIdTooLong, 40, 16) gives "unique id of 40
// bytes is longer than the 16 bytes handed out".
constexpr char kUniqueIdTooLong[] = "unique id of %u bytes is longer than the %u bytes handed out";

}  // namespace log_texts
