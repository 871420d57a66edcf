/* A native Modbus RTU master on libmodbus, the polling benchmark's peer: it sends the requests
 * that the benchmark wrote ("line unit function start quantity timeout quiet", one a line, the
 * last two in microseconds) on the same schedule as the request thread (each request's slot
 * lasts at least 20 ms from the end of its write; a request unanswered within its time-out is followed by
 * the quiet a late reply needs; 100 ms follow each pass) and prints the mean pass time of the
 * measured passes in ms. Only failures other than time-outs fail it.
 *   polling_peer REQUESTS PTY_PREFIX BAUD PASSES
 * Line N is the serial device PTY_PREFIX followed by 7 + N (the benchmark's COM7 upwards). */
#include <errno.h>
#include <modbus.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MOST_LINES 16
#define MOST_REQUESTS 4096

struct request {
    int line, unit, function, start, quantity;
    long timeout, quiet;
};

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static void pause_until(double deadline)
{
    for (;;) {
        const double left = deadline - now_ms();
        if (left <= 0)
            return;
        struct timespec t = {(time_t)(left / 1e3), (long)((left - (double)(time_t)(left / 1e3) * 1e3) * 1e6)};
        nanosleep(&t, NULL);
    }
}

/* The request as a raw frame, so that the write's end is known: the 20 ms after a request run
 * from the moment it is written, as in the request thread. */
static int transact(modbus_t *ctx, const struct request *r, double *written)
{
    const uint8_t frame[6] = {(uint8_t)r->unit, (uint8_t)r->function, (uint8_t)(r->start >> 8), (uint8_t)r->start,
                              (uint8_t)(r->quantity >> 8), (uint8_t)r->quantity};
    static uint8_t reply[MODBUS_RTU_MAX_ADU_LENGTH];
    modbus_set_slave(ctx, r->unit);
    const int sent = modbus_send_raw_request(ctx, frame, (int)sizeof frame);
    *written = now_ms();
    if (sent < 0)
        return -1;
    return modbus_receive_confirmation(ctx, reply);
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: polling_peer REQUESTS PTY_PREFIX BAUD PASSES\n");
        return 2;
    }
    const int baud = atoi(argv[3]), passes = atoi(argv[4]);
    FILE *in = fopen(argv[1], "r");
    if (!in) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    static struct request requests[MOST_REQUESTS];
    int count = 0;
    while (count < MOST_REQUESTS &&
           fscanf(in, "%d %d %d %d %d %ld %ld", &requests[count].line, &requests[count].unit,
                  &requests[count].function, &requests[count].start, &requests[count].quantity,
                  &requests[count].timeout, &requests[count].quiet) == 7) {
        if (requests[count].line < 0 || requests[count].line >= MOST_LINES) {
            fprintf(stderr, "line %d out of range\n", requests[count].line);
            return 2;
        }
        ++count;
    }
    fclose(in);

    modbus_t *lines[MOST_LINES] = {0};
    for (int i = 0; i < count; ++i) {
        const int n = requests[i].line;
        if (lines[n])
            continue;
        char device[4096];
        snprintf(device, sizeof device, "%s%d", argv[2], 7 + n);
        lines[n] = modbus_new_rtu(device, baud, 'N', 8, 2);
        if (!lines[n] || modbus_connect(lines[n]) != 0) {
            fprintf(stderr, "cannot open %s: %s\n", device, modbus_strerror(errno));
            return 1;
        }
    }

    int failed = 0, timeouts = 0;
    double measured = 0;
    /* The first pass is not measured: it opens the lines as the request thread's first does. */
    for (int pass = 0; pass <= passes; ++pass) {
        const double start = now_ms();
        for (int i = 0; i < count; ++i) {
            const struct request *r = &requests[i];
            modbus_set_response_timeout(lines[r->line], (uint32_t)(r->timeout / 1000000), (uint32_t)(r->timeout % 1000000));
            double written = 0;
            if (transact(lines[r->line], r, &written) < 0) {
                if (errno != ETIMEDOUT) {
                    ++failed;
                } else {
                    ++timeouts;
                    pause_until(now_ms() + (double)r->quiet / 1e3);
                }
            }
            pause_until(written + 20);
        }
        pause_until(now_ms() + 100);
        if (pass > 0)
            measured += now_ms() - start;
    }
    for (int n = 0; n < MOST_LINES; ++n)
        if (lines[n]) {
            modbus_close(lines[n]);
            modbus_free(lines[n]);
        }
    if (failed)
        fprintf(stderr, "%d transactions failed\n", failed);
    if (timeouts)
        fprintf(stderr, "%d time-outs\n", timeouts);
    printf("%.3f\n", measured / passes);
    return failed ? 1 : 0;
}
