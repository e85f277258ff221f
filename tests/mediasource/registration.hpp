// What the module's registration leaves in the registry, read straight
// through the registry API: the class key with its server key, and the
// module's value under each byte-stream handler key. Shared by the tests that
// register through DllRegisterServer and through regsvr32.
#ifndef TESTS_MEDIASOURCE_REGISTRATION_HPP
#define TESTS_MEDIASOURCE_REGISTRATION_HPP

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "tests/common/regtest.hpp"

namespace registration {

constexpr int kHandlerKeyCount = 3;
extern const wchar_t* const kHandlerKeys[kHandlerKeyCount];
extern const wchar_t kFriendlyName[];

// HKCR\CLSID\{handler class}
std::wstring ClassKey();
// HKLM\Software\Microsoft\Windows Media Foundation\ByteStreamHandlers\<key>
std::wstring HandlerKey(const wchar_t* key);

struct Snapshot {
  bool classKey = false;
  std::wstring className;  // the class key's default value
  regtest::KeyCounts classCounts;
  std::wstring server;  // InprocServer32's default value
  std::wstring threadingModel;
  regtest::KeyCounts serverCounts;
  bool handlerPresent[kHandlerKeyCount] = {};
  std::wstring handler[kHandlerKeyCount];      // the module's value under each key
  DWORD handlerValues[kHandlerKeyCount] = {};  // all values under each key
};
Snapshot Read();
bool operator==(const Snapshot& a, const Snapshot& b);

// One complete registration with this server path, and nothing more.
void ExpectRegistered(const Snapshot& s, const std::wstring& server);
// Nothing of the module left.
void ExpectUnregistered(const Snapshot& s);

// Another handler's value under ".webm" while the object lives.
class ForeignHandler {
 public:
  ForeignHandler();
  ~ForeignHandler();
  ForeignHandler(const ForeignHandler&) = delete;
  ForeignHandler& operator=(const ForeignHandler&) = delete;
  bool Present() const;

 private:
  std::wstring m_name;
};

// Removes the handler keys a test's registration created once they are
// empty again (the module leaves them, as shared keys).
class HandlerKeysCleanup {
 public:
  HandlerKeysCleanup();

 private:
  std::vector<std::unique_ptr<regtest::KeyCleanup>> m_cleanups;
};

}  // namespace registration

#endif  // TESTS_MEDIASOURCE_REGISTRATION_HPP
