// The table itself: which slots are filled, and nothing else.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "sg_test.h"

TEST(SysglueTable, FilledSlotsAtTheirPositionsAndEveryOtherSlotNull) {
    const std::set<size_t> filled = {2,  3,  8,  9,  12, 13, 14, 15, 16, 17, 31, 43, 48, 49,
                                     50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 75,
                                     76, 79, 80, 81, 127, 144, 145, 146, 148, 149, 153, 154, 155};
    // The copy below needs a table of pointers alone, without padding, so that index i in the
    // array is slot i of the table.
    static_assert(sizeof(sysglue_table) == 156 * sizeof(void *));
    void *slots[156];
    memcpy(slots, &sysglue_obj, sizeof slots);
    // Checked both ways: a slot that gains a function fails just as one that loses it does, so the
    // set above has to change together with the table.
    for (size_t i = 0; i < 156; ++i) {
        if (filled.count(i))
            EXPECT_NE(slots[i], nullptr) << "slot " << i;
        else
            EXPECT_EQ(slots[i], nullptr) << "slot " << i;
    }
    // Spot checks that names and positions agree.
    EXPECT_EQ(slots[2], reinterpret_cast<void *>(sysglue_obj.file_open));
    EXPECT_EQ(slots[61], reinterpret_cast<void *>(sysglue_obj.mlock_wait));
    EXPECT_EQ(slots[80], reinterpret_cast<void *>(sysglue_obj.mevent_wait));
    EXPECT_EQ(slots[154], reinterpret_cast<void *>(sysglue_obj.env_get));
}
