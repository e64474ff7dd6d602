// Transfer requests from the attendant: the caller himself is never called.
#include "../../tests/log_dir.h"
#include "skype/supervisor/supervisor.h"

namespace {

class TransferRequest : public LogDirTest {};

TEST_F(TransferRequest, TheCallerHimselfIsRefusedAndAnyoneElseIsCalled) {
    g_szPartnerHandle.Set("+4798765");
    g_szTargetHandle.Set("earlier");
    RequestTransfer("+4798765");
    EXPECT_EQ(g_bCallAbort, 1);
    EXPECT_EQ(g_bTransfer, 0);
    EXPECT_EQ(g_szTargetHandle.Get(), "earlier");
    EXPECT_NE(Log().find("caller call himself\n"), std::string::npos);

    g_bCallAbort = 0;
    RequestTransfer("+47987650");
    EXPECT_EQ(g_bTransfer, 1);
    EXPECT_EQ(g_bCallAbort, 0);
    EXPECT_EQ(g_szTargetHandle.Get(), "+47987650");
}

}  // namespace
