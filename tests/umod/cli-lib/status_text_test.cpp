/*
 * Tests the translation between status codes and texts, in both directions, on the real table
 * texlat and on a small extended table defined here. Code to text goes through findtext, which
 * falls back to the text of the end row, and findtext_exact, which gives null instead. Text to
 * code goes through the findcode functions, which return all bits set when nothing matches. Both
 * tables end with a row of code -1, and a text search must not report that row as a match.
 */
#include "status_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr unsigned NO_CODE = 0xFFFFFFFFu;

// A std::string cannot be built from a null pointer, so a missing text becomes a visible word that
// can be compared.
std::string text_or_null(const char *s)
{
    return s ? std::string(s) : std::string("<null>");
}

TEST(StatusText, FindtextGivesTheRowOrTheFallback)
{
    struct Case {
        unsigned code;
        const char *text;
    } cases[] = {
        {0, "TE_PASS             -- Success"},
        {34, "ZR_REPLY_CANCEL     -- Big data move request has been canceled"},
        {52, "ZRIPC_QUEUE_FULL    -- Too many outstanding messages."},
        {87, "LOG_NODE_DOWN       -- The pair node for logging is down"},
        {129, "ZRIPC_NOPHANDLE     -- No phandle is available or found"},
        {137, "ZRIPC_PH_GONE       -- Phandle has been destroyed"},
        {138, "ZRIPC_PRIMARY       -- Backup phandle becomes primary after creation"},
        {143, "ZRIPC_CANCEL        -- The message has been cancelled"},
        {176, "TE_NOTINUSE         -- Resource not in use"},
        {155, "TE_DIF,             -- SCSI DIF data check failure"},
        {158, "TE_MISCOMP         -- Disk write verify report miscompare result"},
        {193, "TE_FALSE_DIF        -- Device has path problem causing false DIF"},
        {61, "Unknown error code"},  /* named code without a text */
        {117, "Unknown error code"},
        {194, "Unknown error code"},
        {0xFFFFFFFFu, "Unknown error code"},  /* never matches the end row */
    };
    for (const Case &c : cases) {
        EXPECT_EQ(text_or_null(findtext(texlat, c.code)), c.text) << "code " << c.code;
        EXPECT_EQ(text_or_null(findtext_exact(texlat, c.code)),
                  std::string(c.text) == "Unknown error code" ? "<null>" : c.text)
            << "code " << c.code;
    }
    EXPECT_EQ(findtext(texlat, static_cast<unsigned>(TE_AUTH_ERR)),
              std::string("TE_AUTH_ERR         -- Authentication error"));
}

TEST(StatusText, TableIsOrderedAndEveryTextFindsItsFirstRow)
{
    size_t rows = 0;
    long prev = -1;
    // The end row stops the walk and is not counted, so one is added below to reach the table's
    // 143 rows.
    for (const textxlat_t *r = texlat; r->tx_code != -1; ++r, ++rows) {
        /* ascending, one repeated value (34 has two names) */
        EXPECT_TRUE(r->tx_code > prev || (r->tx_code == 34 && prev == 34)) << r->tx_text;
        prev = r->tx_code;
        EXPECT_EQ(findcode(texlat, r->tx_text), static_cast<unsigned>(r->tx_code)) << r->tx_text;
        EXPECT_NE(std::string(r->tx_text).find(" -- "), std::string::npos) << r->tx_text;
    }
    EXPECT_EQ(rows + 1, 143u);
}

TEST(StatusText, FindcodeFamilyMisses)
{
    EXPECT_EQ(findcode(texlat, "Unknown error code"), NO_CODE);
    EXPECT_EQ(findcode(texlat, "TE_PASS"), NO_CODE);
    EXPECT_EQ(findcode_begtxt(texlat, "TE_NOTREADY"), 28u);
    // A beginning may fit several rows and the first one wins: ZR_ gives 32. The match is anchored
    // at the start, so NOTREADY misses the row that TE_NOTREADY finds.
    EXPECT_EQ(findcode_begtxt(texlat, "ZR_"), 32u);
    EXPECT_EQ(findcode_begtxt(texlat, "NOTREADY"), NO_CODE);
    EXPECT_EQ(findcode_begtxt(texlat, "Unknown"), NO_CODE);
}

const ext_textxlat_t states[] = {
    {1, "up", "component is up"},
    {2, "down", "component is down"},
    {2, "gone", "component is gone"},
    {0x80000000L, "high", "code above the signed range"},
    {-1, "?", "unknown state"},
};

TEST(StatusText, ExtendedTable)
{
    // A last argument of 0 asks for the short text and 1 for the long one. Code 2 has two rows:
    // looking up the code takes the first, while the texts of the second still lead back to 2.
    EXPECT_STREQ(ext_findtext(states, 1, 0), "up");
    EXPECT_STREQ(ext_findtext(states, 2, 1), "component is down");
    EXPECT_STREQ(ext_findtext(states, 0x80000000u, 0), "high");
    EXPECT_STREQ(ext_findtext(states, 7, 0), "?");
    EXPECT_STREQ(ext_findtext(states, 0xFFFFFFFFu, 1), "unknown state");
    EXPECT_EQ(ext_findcode_shdesc(states, "gone"), 2u);
    EXPECT_EQ(ext_findcode_shdesc(states, "component is gone"), NO_CODE);
    EXPECT_EQ(ext_findcode_longdesc(states, "component is gone"), 2u);
    EXPECT_EQ(ext_findcode_longdesc(states, "unknown state"), NO_CODE);
    EXPECT_EQ(ext_findcode_shdesc(states, "?"), NO_CODE);
}

}  // namespace
