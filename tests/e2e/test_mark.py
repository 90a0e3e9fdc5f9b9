"""The start mark: -start, -stop and -clear."""

import time

from support import (
    CLEARING, DRIVER, ELAPSED, NO_MARK, STARTING, STOPPED, ZentrakTestCase)
from zentrak_driver import parse_elapsed


class StartMarkTest(ZentrakTestCase):
    def setUp(self):
        self.assertRun("-clear", [CLEARING])

    def stop_elapsed(self):
        result = self.assertRun("-stop", [STOPPED, "", ELAPSED])
        return self.elapsed_of(result.stdout[2])

    def test_stop_without_a_mark(self):
        self.assertStopFindsNoMark()

    def test_stop_shows_growing_lap_times_and_leaves_the_mark(self):
        self.assertRun("-start", [STARTING])
        mark = DRIVER.read_mark()
        first = self.stop_elapsed()
        time.sleep(0.05)
        second = self.stop_elapsed()
        self.assertEqual(mark, DRIVER.read_mark())
        self.assertGreaterEqual(first, 0)
        self.assertGreater(second, first)

    def test_stop_measures_from_a_mark_set_a_known_time_ago(self):
        self.assertRun("-start", [STARTING])
        DRIVER.write_mark((DRIVER.read_mark() - 83456) % 2**32)
        elapsed = self.stop_elapsed()
        self.assertGreaterEqual(elapsed, 83456)
        self.assertLess(elapsed, 83456 + 30000)  # the full form, 00:01:2x/3x

    def test_a_stale_mark_reads_as_the_documentation_says(self):
        # The texts the documentation quotes, each for a -stop at the very
        # moment the mark was made: a real -stop comes up to seconds later.
        day = 24 * 3600 * 1000
        cases = [
            # A mark from before a restart, when the system had run longer.
            (3_600_000, -3_600_000, "-01:00:00.000"),
            # ... or shorter: a believable time.
            (-1_855_220, 1_855_220, "00:30:55.220"),
            # Over 2^31 ms (24.8 days) the count reads as negative ...
            (-25 * day, 25 * day - 2**32, "-593:02:47.296"),
            # ... and after 2^32 ms (49.7 days) it has wrapped.
            (-50 * day, 50 * day - 2**32, "06:57:12.704"),
        ]
        for offset, expected, text in cases:
            with self.subTest(text=text):
                self.assertEqual(expected, parse_elapsed(text))
                self.assertRun("-start", [STARTING])
                DRIVER.write_mark((DRIVER.read_mark() + offset) % 2**32)
                elapsed = self.stop_elapsed()
                self.assertGreaterEqual(elapsed, expected)
                self.assertLess(elapsed, expected + 30000)

    def test_a_second_start_replaces_the_mark(self):
        self.assertRun("-start", [STARTING])
        DRIVER.write_mark((DRIVER.read_mark() - 83456) % 2**32)
        self.assertRun("-start", [STARTING])
        self.assertLess(self.stop_elapsed(), 30000)

    def test_a_mark_with_all_bits_set_counts_as_missing(self):
        DRIVER.write_mark(0xFFFFFFFF)
        self.assertRun("-stop", [STOPPED, "", NO_MARK])

    def test_a_value_of_another_type_or_size_cannot_be_read(self):
        for write in [lambda: DRIVER.write_string_value("12345"),
                      lambda: DRIVER.write_qword_value(12345)]:
            with self.subTest(write=write):
                write()
                self.assertStopFindsNoMark()

    def test_clear_removes_the_key_with_everything_below_it(self):
        self.assertRun("-start", [STARTING])
        DRIVER.add_subkey_with_value()
        self.assertRun("-clear", [CLEARING])
        self.assertFalse(DRIVER.key_exists())
        self.assertStopFindsNoMark()
        self.assertRun("-clear", [CLEARING])
