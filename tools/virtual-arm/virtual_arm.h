/* Control API of the virtual arm, our simulated WinRDS.dll. Tests and the host harness load
   the same library the plug-in loaded (same path) and drive it through these cdecl calls.
   Where the arm library lives in another process (the 64-bit plug-in's bridge), a 64-bit host
   loads kvo_arm_control.dll instead (kvo_arm_control.h, in the 64-bit package): the same calls,
   reaching the arm through its control channel, and while that channel is connected the call
   log is kept on the controller's side. */
#ifndef KVO_VIRTUAL_ARM_H
#define KVO_VIRTUAL_ARM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Back to the defaults: version 5.1.3, connect and reset succeed, error text "Arm not
   responding", ball diameter 6.0, probe data refused, empty queue, not blocking, no sample
   limit, nothing armed to raise, empty log. */
void va_reset(void);
void va_set_version(int major, int minor, int build);
void va_set_connect_result(int result);
void va_set_reset_result(int result);
/* Text that RDS_GetErrorMessage copies (null: it writes nothing). With unterminated set it
   fills the whole buffer with the text repeated and no NUL. */
void va_set_error_text(const char* text);
void va_set_error_unterminated(int on);
void va_set_ball_diameter(double diameter);
void va_set_probe_data(int result, double diameter);

/* The script of the wait calls: each wait takes the next item. A sample fills the record; an
   event calls the record's button callback first (modes 1 and 2), then the wait goes on to
   the next item. With the queue empty a wait pauses 1 ms and returns the record untouched. */
void va_queue_sample(double x, double y, double z, double i, double j, double k, int button1,
                     int button2);
void va_queue_event(int button1, int button2);
/* Calls the last seen button callback now, from a thread of the arm's own. */
void va_fire_event_async(int button1, int button2);
/* While set, every wait blocks (ignoring the queue) until it is cleared: with 1 pausing in
   1 ms sleeps, with 2 spinning without ever reaching a point where a thread can be cancelled
   (as a driver busy in its own code). */
void va_set_blocking(int on);
/* While on, every call of the named entry point (a wait, or one logged as usual) does not
   return: it spins, never at a point where its thread could be cancelled, as a driver busy in
   its own code. Several entry points may hang at once; a null name with on = 0 lets all go. */
void va_set_hang(const char* entry_point, int on);
/* An arm that stops delivering: once `count` samples have been served since this call (script
   samples and trace samples alike), waits serve nothing more, neither samples nor events:
   they pause 1 ms and return the record untouched, as with an empty queue. A negative count
   lifts the limit. Meant for one wait at a time, as the plug-in makes them. */
void va_set_sample_limit(int count);
/* The next call of the named entry point (e.g. "RDS_WaitAndRecordOnProbeFunctionEx") is
   logged as usual, then logged as "raise(NAME)" and throws instead of returning: on Windows
   as code built with Microsoft's compiler throws (structured exception 0xE06D7363), elsewhere
   a C++ exception. Once only; null or "" disarms. A wait raises before it takes an item.
   "NAME#N" arms the N-th call of that entry point from now instead (N from 1; "NAME#1" is
   "NAME"): the calls before it return as usual. */
void va_set_raise(const char* entry_point);
/* 1 once every queued item has been taken and a later wait has begun (so the loop has handled
   the last sample), 0 on time-out. */
int va_wait_until_consumed(int timeout_ms);
/* Waits currently inside the library. */
int va_waits_in_progress(void);
/* Samples handed out so far. */
int va_samples_delivered(void);

/* The call log: one line per call with its arguments, e.g. "RDS_ResetArm(1,1,0)". Waits are
   logged only when they deliver a queued item. Returns the length of the whole log; copies
   as much as fits (NUL-terminated) when size > 0. */
int va_log_text(char* buffer, int size);
int va_log_count(void);
void va_log_clear(void);

#ifdef __cplusplus
}
#endif

#endif
