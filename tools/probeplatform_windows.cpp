/*
 * The Windows side of the platform split: it takes the arguments from the wide command line,
 * switches the output to binary and opens files through the source resolver. OpenDefault resolves
 * either the full path or, when a MIME type is given, a byte stream labelled with it. It sets
 * opened.failed ahead of the steps that may fail and clears it on success.
 */
#include "tools/probeplatform.hpp"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

namespace probe {

namespace {

std::wstring FullPath(const std::wstring& path) {
  // The first call returns the size with the terminator, the second the length without it: for
  // C:\x\a.txt n is 11 and m is 10. So m >= n means the path no longer fitted. On failure the path
  // is returned as given.
  const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  const DWORD m = GetFullPathNameW(path.c_str(), n, &full[0], nullptr);
  if (m == 0 || m >= n) return path;
  full.resize(m);
  return full;
}

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) {
  int count = 0;
  // argv holds the arguments in the process's code page, which cannot express every file name, so
  // the wide command line is split again. The result is one allocation, freed by a single
  // LocalFree.
  LPWSTR* const pArgs = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!pArgs) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(Utf8(pArgs[i]));
  LocalFree(pArgs);
  return out;
}

void BinaryOutput() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

bool StderrIsTerminal() {
  return _isatty(_fileno(stderr)) != 0;
}

HRESULT OpenDefault(const std::string& file, const std::string& mime, Opened& opened) {
  opened.how = "source resolver";
  Com<IMFSourceResolver> pResolver;
  HRESULT hr = MFCreateSourceResolver(pResolver.Receive());
  if (FAILED(hr)) {
    opened.failed = "MFCreateSourceResolver";
    return hr;
  }
  const std::wstring path = FullPath(Wide(file));
  const DWORD flags = MF_RESOLUTION_MEDIASOURCE | MF_RESOLUTION_READ;
  MF_OBJECT_TYPE type = MF_OBJECT_INVALID;
  Com<IUnknown> pObject;
  if (mime.empty()) {
    opened.failed = "resolving the file";
    hr = pResolver->CreateObjectFromURL(path.c_str(), flags, nullptr, &type, pObject.Receive());
  } else {
    Com<IMFByteStream> pStream;
    opened.failed = "opening the file";
    hr = MFCreateFile(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST, MF_FILEFLAGS_NONE,
                      path.c_str(), pStream.Receive());
    Com<IMFAttributes> pAttributes;
    if (SUCCEEDED(hr)) hr = pStream.As(pAttributes);
    if (SUCCEEDED(hr)) hr = pAttributes->SetString(MF_BYTESTREAM_CONTENT_TYPE, Wide(mime).c_str());
    // The file's name must not decide: the resolver is to go by the type.
    if (SUCCEEDED(hr)) pAttributes->DeleteItem(MF_BYTESTREAM_ORIGIN_NAME);
    if (SUCCEEDED(hr)) {
      opened.failed = "resolving the byte stream of type " + mime;
      hr = pResolver->CreateObjectFromByteStream(pStream.get(), nullptr, flags, nullptr, &type,
                                                 pObject.Receive());
    }
  }
  // The resolver reports what kind of object it made, and anything but a media source is refused
  // even if the call succeeded.
  if (SUCCEEDED(hr) && type != MF_OBJECT_MEDIASOURCE) hr = E_UNEXPECTED;
  if (SUCCEEDED(hr)) hr = pObject.As(opened.source);
  if (FAILED(hr)) return hr;
  opened.failed.clear();
  opened.module = ModuleOf(opened.source.get());
  // COM unloads the module at CoUninitialize, possibly while a work-queue
  // thread is still returning from the source's last Release: the process
  // keeps it until it ends, as it keeps a module loaded by --dll.
  LoadLibraryW(Wide(opened.module).c_str());
  return S_OK;
}

}  // namespace probe
