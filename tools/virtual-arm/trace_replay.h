/* Trace replay for the virtual arm: recorded or generated probe samples served to the wait
   calls, so that a host sees a realistic session without a script of its own.

   Where the trace comes from (looked up once, at the first wait or trace call):
     1. the file named by the environment variable KVO_ARM_TRACE, if it is set and not empty;
     2. otherwise a file "winrds-trace.csv" in the directory of the loaded virtual arm library,
        if something of that name is there.
   With neither, the virtual arm behaves exactly as without trace replay.

   Pacing: the first row is served at once, each later one when its time has come relative
   to the first (t_ms minus the first row's t_ms). With KVO_ARM_TRACE_FAST=1 every wait takes
   the next row at once. Script items queued through the control API come first: the trace is
   consulted only while the script queue is empty. Once every row has been served, waits
   return the record untouched, as with an empty queue. A trace is served once per load of
   the library.

   CSV format, one row per line, a sample or a button event:
       t_ms,x,y,z,i,j,k,button1,button2
       t_ms,event,button1,button2
   t_ms: time in milliseconds, from -1e12 to 1e12 (about 31 years either side of zero; what
   lies beyond cannot be paced), never decreasing from one line to the next; x,y,z: probe tip
   position; i,j,k: probe direction. Numbers are decimal: an optional sign, digits with an
   optional '.' fraction, an optional exponent (1e-3); no "inf", "nan" or hexadecimal. A number
   too small for a double reads as 0, one too large is refused. button1, button2: button
   states, integers 0..65535 (0 up, 1 down). An event row (the word "event" as its second
   field) is served, when due, by calling the record's button callback with those button
   states (the button modes 1 and 2 set one; without one nothing happens), as a script event
   is; the same wait then goes on to the next row. Blank lines and lines whose first non-blank
   character is '#' are ignored; the first other line may be the header above (the nine column
   names, in this order) instead of a row. Spaces and tabs around fields are allowed; a UTF-8
   byte-order mark at the start of the file is skipped; lines end with LF or CR LF and hold at
   most 65536 bytes. A malformed line makes the whole trace unusable: no row of it is served,
   the error (with its line number, and the offending field with bytes other than printable
   ASCII shown as \xNN) is written once to the standard error output and is reported by
   va_trace_status. */
#ifndef KVO_VIRTUAL_ARM_TRACE_REPLAY_H
#define KVO_VIRTUAL_ARM_TRACE_REPLAY_H

#ifdef __cplusplus
extern "C" {
#endif

/* Loads the trace if that has not happened yet. Returns the number of rows of the trace
   (samples and events), 0 when there is no trace, -1 when the trace cannot be used. text (when size
   > 0) receives the trace's path, or the reason it cannot be used, NUL-terminated and cut to size.
 */
int va_trace_status(char* text, int size);
/* Rows of the trace (samples and events) served so far. */
int va_trace_served(void);
/* 1 once every row of a loaded trace has been served and a later wait has begun (so the
   caller of the wait has handled the last sample), else 0. */
int va_trace_finished(void);

#ifdef __cplusplus
}

struct ProbeSample;
struct ButtonEvent;

namespace trace_replay {

enum class Served { Nothing, Sample, Event };

/* The hook of the wait calls, made when the script queue is empty, for the next row of the
   trace when one is due (waiting a few milliseconds at most for it). A sample fills position,
   direction and button states of the record: Sample. An event fills `event` for the caller
   to hand to the record's button callback, after which the wait asks again: Event. Nothing
   when there is nothing to serve now. Holds no lock while it waits. */
Served serveNext(ProbeSample* record, ButtonEvent& event);

}  // namespace trace_replay
#endif

#endif
