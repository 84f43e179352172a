// A ground-floor header of the fixture: what every room may use.
#ifndef QV_TESTS_GROUND_FLOOR_SHARED_H
#define QV_TESTS_GROUND_FLOOR_SHARED_H

int SharedScratch();

#endif  // QV_TESTS_GROUND_FLOOR_SHARED_H
