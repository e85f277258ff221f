// The module among Windows' own pieces, under Wine: registered by the real
// regsvr32, found by Media Foundation's own source resolver (by extension and
// by MIME type), and the interface identifiers we declare ourselves checked
// against Wine's objects. Every test leaves the registry as it found it.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mediasource/tesselguids.hpp"
#include "support/corpus.hpp"
#include "support/module.hpp"
#include "support/pipelinedriver.hpp"
#include "tests/mediasource/moduleprobe.hpp"
#include "tests/mediasource/playback_oracle.hpp"
#include "tests/mediasource/registration.hpp"

namespace {

using testsupport::Creation;

// Wine's own byte-stream handler, the one its resolver falls back to.
// {317DF618-5E5A-468A-9F15-D827A9A08162}
const CLSID kWineDecodebinHandler = {
    0x317df618, 0x5e5a, 0x468a, {0x9f, 0x15, 0xd8, 0x27, 0xa9, 0xa0, 0x81, 0x62}};

typedef HRESULT(STDAPICALLTYPE* ServerFunction)();

ServerFunction ModuleServerFunction(const char* name) {
  return reinterpret_cast<ServerFunction>(testsupport::ModuleExport(name));
}

std::string Hex(HRESULT hr) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
  return buf;
}

std::wstring DosPath(const std::string& path) {
  const std::wstring wide(path.begin(), path.end());
  wchar_t buf[4096];
  const DWORD n = GetFullPathNameW(wide.c_str(), 4096, buf, nullptr);
  return std::wstring(buf, n < 4096 ? n : 0);
}

// regsvr32's exit code, or -1 when it could not be run or did not end.
int Regsvr32(const std::wstring& options, const std::wstring& module) {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return -1;
  const std::wstring program = std::wstring(system) + L"\\regsvr32.exe";
  std::wstring command = L"\"" + program + L"\" " + options + L" \"" + module + L"\"";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi)) {
    return -1;
  }
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(pi.hProcess, &code)) {
    code = static_cast<DWORD>(-1);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

testsupport::CorpusFile CorpusFileNamed(const std::string& name) {
  for (const auto& file : testsupport::CorpusFiles()) {
    if (file.name == name) return file;
  }
  ADD_FAILURE() << "no corpus file " << name;
  return testsupport::CorpusFile();
}

// A track as the corpus listing gives it: number, type, codec, codec private
// size, then width/height or rate/channels.
struct Track {
  unsigned number = 0;
  std::string type, codec;
  unsigned long a = 0, b = 0;
};

std::vector<Track> TracksOf(const testsupport::CorpusFile& file) {
  std::vector<Track> tracks;
  for (const std::string& line : testsupport::ReadLines(file.path + ".tracks")) {
    std::istringstream in(line);
    Track t;
    unsigned long privateSize = 0;
    if (in >> t.number >> t.type >> t.codec >> privateSize >> t.a >> t.b) tracks.push_back(t);
  }
  return tracks;
}

uint32_t LE32(const std::vector<UINT8>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// What only this module's source shows: stream identifiers that are the
// track numbers, the VP8 subtype of compressed video, and Vorbis audio with
// the header packets behind the module's own format prefix.
void ExpectOurSource(IUnknown* pObject, const testsupport::CorpusFile& file) {
  ASSERT_NE(nullptr, pObject);
  Com<IMFMediaSource> pSource;
  ASSERT_EQ(S_OK, pObject->QueryInterface(IID_IMFMediaSource, pSource.ReceiveVoid()));
  Com<IMFPresentationDescriptor> pPD;
  ASSERT_EQ(S_OK, pSource->CreatePresentationDescriptor(pPD.Receive()));
  UINT64 size = 0;
  EXPECT_EQ(S_OK, pPD->GetUINT64(MF_PD_TOTAL_FILE_SIZE, &size));
  EXPECT_EQ(testsupport::ReadFileBytes(file.path).size(), size);

  const std::vector<Track> tracks = TracksOf(file);
  ASSERT_FALSE(tracks.empty());
  DWORD count = 0;
  ASSERT_EQ(S_OK, pPD->GetStreamDescriptorCount(&count));
  ASSERT_EQ(tracks.size(), count);
  for (DWORD i = 0; i < count; ++i) {
    const Track& t = tracks[i];
    SCOPED_TRACE(testing::Message() << "stream " << i << ", track " << t.number);
    BOOL selected = FALSE;
    Com<IMFStreamDescriptor> pSD;
    ASSERT_EQ(S_OK, pPD->GetStreamDescriptorByIndex(i, &selected, pSD.Receive()));
    DWORD id = 0;
    ASSERT_EQ(S_OK, pSD->GetStreamIdentifier(&id));
    EXPECT_EQ(t.number, id);
    Com<IMFMediaTypeHandler> pTypes;
    ASSERT_EQ(S_OK, pSD->GetMediaTypeHandler(pTypes.Receive()));
    Com<IMFMediaType> pType;
    ASSERT_EQ(S_OK, pTypes->GetCurrentMediaType(pType.Receive()));
    GUID subtype = GUID_NULL;
    ASSERT_EQ(S_OK, pType->GetGUID(MF_MT_SUBTYPE, &subtype));
    if (t.type == "video") {
      EXPECT_TRUE(IsEqualGUID(TesselSourceLib::TesselMediaSubtype_VP80, subtype));
      UINT64 frameSize = 0;
      EXPECT_EQ(S_OK, pType->GetUINT64(MF_MT_FRAME_SIZE, &frameSize));
      EXPECT_EQ((UINT64{t.a} << 32) | t.b, frameSize);
    } else {
      EXPECT_TRUE(IsEqualGUID(TesselSourceLib::TesselMediaSubtype_Vorbis, subtype));
      UINT32 bytes = 0;
      ASSERT_EQ(S_OK, pType->GetBlobSize(MF_MT_USER_DATA, &bytes));
      ASSERT_GT(bytes, 31u);
      std::vector<UINT8> block(bytes);
      ASSERT_EQ(S_OK, pType->GetBlob(MF_MT_USER_DATA, block.data(), bytes, nullptr));
      EXPECT_EQ(t.b, LE32(block, 0)) << "channels";
      EXPECT_EQ(t.a, LE32(block, 4)) << "sampling rate";
      EXPECT_EQ(0, memcmp(&block[24], "\x01vorbis", 7)) << "the identification header";
    }
  }
  EXPECT_EQ(S_OK, pSource->Shutdown());
}

// Media Foundation and a multithreaded apartment for the test; no
// registration outlives it, however it ends.
class WineTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, m_mf.status());
    m_hrCom = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_EQ(S_OK, m_hrCom);
  }
  void TearDown() override {
    ServerFunction const pUnregister = ModuleServerFunction("DllUnregisterServer");
    if (pUnregister) pUnregister();
    if (SUCCEEDED(m_hrCom)) CoUninitialize();
  }

  registration::HandlerKeysCleanup m_cleanup;
  testsupport::MediaFoundation m_mf;
  HRESULT m_hrCom = E_FAIL;
};

TEST_F(WineTest, Regsvr32RegistersOneSetAndUnregistersOnlyOurs) {
  registration::ForeignHandler other;
  const std::wstring module = testsupport::ModulePath();
  ASSERT_EQ(0, Regsvr32(L"/s", module));
  const registration::Snapshot once = registration::Read();
  registration::ExpectRegistered(once, module);
  EXPECT_EQ(2u, once.handlerValues[0]) << "ours and the other beside it";
  ASSERT_EQ(0, Regsvr32(L"/s", module));
  EXPECT_TRUE(registration::Read() == once) << "registering twice leaves one set";

  ASSERT_EQ(0, Regsvr32(L"/u /s", module));
  const registration::Snapshot after = registration::Read();
  registration::ExpectUnregistered(after);
  EXPECT_TRUE(other.Present());
  EXPECT_EQ(1u, after.handlerValues[0]);
  EXPECT_EQ(0, Regsvr32(L"/u /s", module)) << "nothing left to remove is no failure";
  EXPECT_TRUE(other.Present());
}

// A 32-bit module registers in the 32-bit view of the registry and a 64-bit
// one in the 64-bit view, as each process looks for its own kind of server.
TEST_F(WineTest, Regsvr32RegistersInTheViewOfTheModulesArchitecture) {
  const std::wstring module = testsupport::ModulePath();
  ASSERT_EQ(0, Regsvr32(L"/s", module));
  const std::wstring classKey = L"Software\\Classes\\" + registration::ClassKey();
  const std::wstring handlerKey = registration::HandlerKey(L".webm");
  const std::wstring valueName = registration::ClassKey().substr(6);  // without "CLSID\\"
  const REGSAM own = sizeof(void*) == 4 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
  const REGSAM other = sizeof(void*) == 4 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
  HKEY hKey = nullptr;
  EXPECT_EQ(ERROR_SUCCESS,
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, classKey.c_str(), 0, KEY_READ | own, &hKey));
  if (hKey) RegCloseKey(hKey);
  hKey = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, classKey.c_str(), 0, KEY_READ | other, &hKey));
  if (hKey) RegCloseKey(hKey);
  hKey = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, handlerKey.c_str(), 0, KEY_READ | own, &hKey));
  EXPECT_EQ(ERROR_SUCCESS,
            RegQueryValueExW(hKey, valueName.c_str(), nullptr, nullptr, nullptr, nullptr));
  RegCloseKey(hKey);
  hKey = nullptr;
  // The other view may hold the key (for another handler), never our value.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, handlerKey.c_str(), 0, KEY_READ | other, &hKey) ==
      ERROR_SUCCESS) {
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegQueryValueExW(hKey, valueName.c_str(), nullptr, nullptr, nullptr, nullptr));
    RegCloseKey(hKey);
  }
  ASSERT_EQ(0, Regsvr32(L"/u /s", module));
}

// A machine root the caller may not write (here redirected, for this process,
// to a volatile key, which refuses the non-volatile keys registration makes):
// DllRegisterServer says so, and no handler value reaches the registry.
TEST_F(WineTest, RegisterServerReportsARefusedRegistry) {
  ServerFunction const pRegister = ModuleServerFunction("DllRegisterServer");
  ASSERT_NE(nullptr, pRegister);
  const std::wstring volatilePath =
      L"Software\\TesselTests-volatile-" + regtest::GuidString(regtest::TestGuid(0x1302));
  HKEY hVolatile = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(HKEY_CURRENT_USER, volatilePath.c_str(), 0, nullptr,
                            REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &hVolatile, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_LOCAL_MACHINE, hVolatile));
  const HRESULT hr = pRegister();
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  RegCloseKey(hVolatile);
  regtest::DeleteTree(HKEY_CURRENT_USER, volatilePath);
  EXPECT_EQ(Hex(HRESULT_FROM_WIN32(ERROR_CHILD_MUST_BE_VOLATILE)), Hex(hr));
  const registration::Snapshot s = registration::Read();
  for (int i = 0; i < registration::kHandlerKeyCount; ++i) EXPECT_FALSE(s.handlerPresent[i]);
}

// Registered with regsvr32 as an installer would, and unregistered after.
class Resolver : public WineTest {
 protected:
  void SetUp() override {
    WineTest::SetUp();
    ASSERT_EQ(S_OK, MFCreateSourceResolver(m_pResolver.Receive()));
    ASSERT_EQ(0, Regsvr32(L"/s", testsupport::ModulePath()));
    m_registered = true;
  }
  void TearDown() override {
    m_pResolver.Reset();
    if (m_registered) {
      EXPECT_EQ(0, Regsvr32(L"/u /s", testsupport::ModulePath()));
    }
    WineTest::TearDown();
  }

  // A copy of a corpus file under a name whose extension nobody handles.
  std::wstring CopyWithoutExtension(const testsupport::CorpusFile& file) {
    wchar_t temp[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, temp);
    EXPECT_TRUE(n > 0 && n < MAX_PATH);
    std::wstring copy = std::wstring(temp) + L"tessel-" + std::to_wstring(GetCurrentProcessId()) +
                        L"-" + std::wstring(file.name.begin(), file.name.end()) + L".bin";
    EXPECT_TRUE(CopyFileW(DosPath(file.path).c_str(), copy.c_str(), FALSE));
    m_copies.push_back(copy);
    return copy;
  }
  ~Resolver() override {
    for (const std::wstring& copy : m_copies) DeleteFileW(copy.c_str());
  }

  Com<IMFSourceResolver> m_pResolver;
  bool m_registered = false;
  std::vector<std::wstring> m_copies;
};

const char* const kResolvedFiles[] = {"mkvmerge-2v2a.webm", "ffmpeg-dash-track5.webm"};

TEST_F(Resolver, UrlWithTheWebmExtensionGivesOurSource) {
  for (const char* name : kResolvedFiles) {
    SCOPED_TRACE(name);
    const testsupport::CorpusFile file = CorpusFileNamed(name);
    MF_OBJECT_TYPE type = MF_OBJECT_INVALID;
    Com<IUnknown> pObject;
    ASSERT_EQ(Hex(S_OK), Hex(m_pResolver->CreateObjectFromURL(DosPath(file.path).c_str(),
                                                              MF_RESOLUTION_MEDIASOURCE, nullptr,
                                                              &type, pObject.Receive())));
    EXPECT_EQ(MF_OBJECT_MEDIASOURCE, type);
    ExpectOurSource(pObject.get(), file);
  }
}

TEST_F(Resolver, ByteStreamOfWebmContentTypeGivesOurSource) {
  struct Case {
    const wchar_t* contentType;
    const char* label;
    bool withUrl;  // the copy's own name, whose extension says nothing
  } cases[] = {{L"video/webm", "video/webm", false}, {L"audio/webm", "audio/webm", true}};
  for (const char* name : kResolvedFiles) {
    const testsupport::CorpusFile file = CorpusFileNamed(name);
    const std::wstring copy = CopyWithoutExtension(file);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << name << ", content type " << c.label
                                      << (c.withUrl ? ", URL .bin" : ", no URL"));
      Com<IMFByteStream> pStream;
      ASSERT_EQ(S_OK, MFCreateFile(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST,
                                   MF_FILEFLAGS_NONE, copy.c_str(), pStream.Receive()));
      Com<IMFAttributes> pAttributes;
      ASSERT_EQ(S_OK, pStream->QueryInterface(IID_IMFAttributes, pAttributes.ReceiveVoid()));
      ASSERT_EQ(S_OK, pAttributes->SetString(MF_BYTESTREAM_CONTENT_TYPE, c.contentType));
      MF_OBJECT_TYPE type = MF_OBJECT_INVALID;
      Com<IUnknown> pObject;
      ASSERT_EQ(Hex(S_OK), Hex(m_pResolver->CreateObjectFromByteStream(
                               pStream.get(), c.withUrl ? copy.c_str() : nullptr,
                               MF_RESOLUTION_MEDIASOURCE, nullptr, &type, pObject.Receive())));
      EXPECT_EQ(MF_OBJECT_MEDIASOURCE, type);
      ExpectOurSource(pObject.get(), file);
    }
  }
}

// A source the resolver made, started twice and let go without Shutdown
// while its MEUpdatedStream events are still queued, frees itself: nothing
// of the module is left once the resolver is gone too.
TEST_F(Resolver, ASourceLetGoWithItsStreamEventsUntakenFreesItself) {
  const testsupport::CorpusFile file = CorpusFileNamed(kResolvedFiles[0]);
  MF_OBJECT_TYPE type = MF_OBJECT_INVALID;
  Com<IUnknown> pObject;
  ASSERT_EQ(Hex(S_OK), Hex(m_pResolver->CreateObjectFromURL(DosPath(file.path).c_str(),
                                                            MF_RESOLUTION_MEDIASOURCE, nullptr,
                                                            &type, pObject.Receive())));
  Com<IMFMediaSource> pSource;
  ASSERT_EQ(S_OK, pObject->QueryInterface(IID_IMFMediaSource, pSource.ReceiveVoid()));
  pObject.Reset();
  std::vector<Com<IMFMediaStream>> streams;
  ASSERT_EQ(S_OK, probe::StartDefault(pSource.get(), streams));
  ASSERT_FALSE(streams.empty());
  Com<IMFPresentationDescriptor> pPD;
  ASSERT_EQ(S_OK, pSource->CreatePresentationDescriptor(pPD.Receive()));
  PROPVARIANT current;
  PropVariantInit(&current);
  ASSERT_EQ(S_OK, pSource->Start(pPD.get(), &GUID_NULL, &current));
  for (int start = 0; start < 2; ++start) {
    ASSERT_TRUE(probe::WaitEvent(streams.back().get(), MEStreamStarted)) << "start " << start;
  }
  pPD.Reset();
  streams.clear();
  pSource.Reset();
  m_pResolver.Reset();
  EXPECT_EQ(S_OK, testsupport::WaitForDllCanUnloadNow(10000));
}

// An application's byte stream that completes every read inside BeginRead,
// on the calling thread, resolved by its URL's extension: Media Foundation's
// resolver hands it to the module, and a play with a seek far ahead and one
// back over it is the oracle's, and leaves the pages it skipped unread.
TEST_F(Resolver, AStreamThatCompletesReadsInsideBeginReadPlaysWithSeeks) {
  using testsupport::ScriptByteStream;
  const testsupport::CorpusFile file = CorpusFileNamed("ffmpeg-keyint-1.webm");
  playtest::Oracle oracle;
  ASSERT_EQ("", oracle.Load(file.path, playtest::ListingDir()));
  const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(file.path);
  Com<ScriptByteStream> pStream;
  pStream.Attach(new ScriptByteStream(bytes));
  pStream->SetShortReads(4096);
  pStream->SetCompletion(ScriptByteStream::Completion::Inline);
  MF_OBJECT_TYPE type = MF_OBJECT_INVALID;
  Com<IUnknown> pObject;
  ASSERT_EQ(Hex(S_OK), Hex(m_pResolver->CreateObjectFromByteStream(
                           pStream.get(), L"inline.webm", MF_RESOLUTION_MEDIASOURCE, nullptr, &type,
                           pObject.Receive())));
  Com<IMFMediaSource> pSource;
  ASSERT_EQ(S_OK, pObject->QueryInterface(IID_IMFMediaSource, pSource.ReceiveVoid()));
  pObject.Reset();

  const LONGLONG kSecond = 10000000;
  const std::vector<LONGLONG> targets = {5 * kSecond / 2, 3 * kSecond / 2};
  testsupport::Options options;
  options.selectAll = true;
  options.depth = 2;
  for (LONGLONG t : targets)
    options.script.push_back({testsupport::Trigger::Samples(4), testsupport::Action::StartAt(t)});
  testsupport::PipelineDriver driver(pSource.get(), options);
  pSource.Reset();
  const testsupport::RunResult run = driver.Run();
  driver.Finish();
  ASSERT_EQ(testsupport::RunResult::End::kEndOfPresentation, run.end)
      << testsupport::RunResult::EndName(run.end);
  EXPECT_EQ("", playtest::CheckSeeks(oracle, run, oracle.streams(), targets));
  std::set<long long> pages;
  for (const auto& r : pStream->LogOf(ScriptByteStream::Call::EndRead))
    for (long long p = r.pos / 4096 * 4096; p < r.pos + r.size; p += 4096) pages.insert(p);
  EXPECT_LT(pages.size(), (bytes.size() + 4095) / 4096) << "the skipped pages were read";
}

// Once unregistered, the resolver no longer reaches the module. What it does
// instead is Wine's own business (its GStreamer source, when GStreamer has
// the plugins); the test prints it.
TEST_F(WineTest, AfterUnregistrationAWebmFileIsNotOurs) {
  const std::wstring module = testsupport::ModulePath();
  ASSERT_EQ(0, Regsvr32(L"/s", module));
  ASSERT_EQ(0, Regsvr32(L"/u /s", module));
  registration::ExpectUnregistered(registration::Read());

  const testsupport::CorpusFile file = CorpusFileNamed("ffmpeg-dash-track5.webm");
  Com<IMFSourceResolver> pResolver;
  ASSERT_EQ(S_OK, MFCreateSourceResolver(pResolver.Receive()));
  MF_OBJECT_TYPE type = MF_OBJECT_INVALID;
  Com<IUnknown> pObject;
  const HRESULT hr = pResolver->CreateObjectFromURL(
      DosPath(file.path).c_str(), MF_RESOLUTION_MEDIASOURCE, nullptr, &type, pObject.Receive());
  std::printf("resolver without our registration: %s, object type %d\n", Hex(hr).c_str(),
              static_cast<int>(type));
  if (FAILED(hr)) return;
  Com<IMFMediaSource> pSource;
  ASSERT_EQ(S_OK, pObject->QueryInterface(IID_IMFMediaSource, pSource.ReceiveVoid()));
  Com<IMFPresentationDescriptor> pPD;
  ASSERT_EQ(S_OK, pSource->CreatePresentationDescriptor(pPD.Receive()));
  BOOL selected = FALSE;
  Com<IMFStreamDescriptor> pSD;
  ASSERT_EQ(S_OK, pPD->GetStreamDescriptorByIndex(0, &selected, pSD.Receive()));
  DWORD id = 0;
  ASSERT_EQ(S_OK, pSD->GetStreamIdentifier(&id));
  std::printf("first stream identifier %lu\n", static_cast<unsigned long>(id));
  EXPECT_NE(5u, id) << "our source names the stream by its track number, 5";
  pSource->Shutdown();
}

// The mingw-w64 headers lack IMFByteStreamHandler; the identifier we declare
// must be the one Wine's own handler answers to.
TEST_F(WineTest, WinesOwnHandlerAnswersTheDeclaredHandlerInterface) {
  Com<IMFByteStreamHandler> pHandler;
  ASSERT_EQ(Hex(S_OK), Hex(CoCreateInstance(kWineDecodebinHandler, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_IMFByteStreamHandler, pHandler.ReceiveVoid())));
  Com<IUnknown> pUnknown;
  ASSERT_EQ(S_OK, pHandler->QueryInterface(IID_IUnknown, pUnknown.ReceiveVoid()));
  Com<IMFByteStreamHandler> pAgain;
  EXPECT_EQ(S_OK, pUnknown->QueryInterface(IID_IMFByteStreamHandler, pAgain.ReceiveVoid()));
}

}  // namespace
