// Loading through the module's own handler: every corpus file.
#include <gtest/gtest.h>

#include "support/corpus.hpp"
#include "support/module.hpp"

namespace {

using testsupport::CorpusFiles;
using testsupport::Creation;

TEST(ModuleLoad, EveryCorpusFileLoads) {
  testsupport::MediaFoundation mf;
  ASSERT_EQ(S_OK, mf.status());
  for (const auto& file : CorpusFiles()) {
    SCOPED_TRACE(file.name);
    Com<IMFByteStream> pStream;
    ASSERT_EQ(S_OK, testsupport::OpenFile(file.path, pStream));
    Creation c = testsupport::CreateSource(pStream.get());
    ASSERT_EQ(S_OK, c.begin);
    EXPECT_EQ(1, c.callbacks);
    EXPECT_EQ(S_OK, c.status);
    // Fatal, unlike the checks around it, because c.source is dereferenced below; a failure here
    // ends the whole test, so later files go untried.
    ASSERT_EQ(S_OK, c.end);
    EXPECT_EQ(MF_OBJECT_MEDIASOURCE, c.type);
    Com<IMFPresentationDescriptor> pPD;
    EXPECT_EQ(S_OK, c.source->CreatePresentationDescriptor(pPD.Receive()));
    EXPECT_EQ(S_OK, c.source->Shutdown());
  }
  // The stream, creation and descriptor of each pass went out of scope with it, so their
  // references are gone by now, while mf still lives.
  EXPECT_EQ(S_OK, testsupport::WaitForDllCanUnloadNow());
}

}  // namespace
