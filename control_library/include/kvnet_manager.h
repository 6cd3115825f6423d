/* The exports of kvnet_manager.so. Every export is a plain C function; the caller owns
 * every buffer it passes. Result conventions are given beside each export. */
#ifndef KVNET_MANAGER_H
#define KVNET_MANAGER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Driver channel: device, statistics, limits, net flows ---- */

/* One process's byte count as the driver reports it (24 bytes). */
#pragma pack(push, 1)
typedef struct process_traffic_info {
    uint32_t process_id;
    uint8_t driver_defined[12];
    uint64_t bytes; /* running total of the list's direction */
} process_traffic_info;
#pragma pack(pop)

typedef struct process_traffic_list {
    uint32_t count;                 /* in: capacity of records; out: processes the driver knows */
    process_traffic_info* records;  /* caller's array */
} process_traffic_list;

/* One endpoint pattern of a net flow mask, as callers hold it (12-byte slot). */
typedef struct flow_mask_item {
    uint32_t address;
    uint16_t port;
    uint16_t second_port;
    uint8_t protocol;
    uint8_t alignment[3];
} flow_mask_item;

/* A mask list is a u32 count followed by count entries: u32 process ids for mask kind 0,
 * flow_mask_item slots for any other kind. */

int start_driver(void);   /* 0 success, 1 failure (see get_last_error) */
int stop_driver(void);    /* 0 success or not open, 1 when closing the device failed */
int get_last_error(void); /* system error code, -2 registration failed, -3 statistics failed */

uint64_t get_total_sended_bytes(void);                  /* the value, 0 when unavailable */
uint64_t get_total_recved_bytes(void);                  /* the value, 0 when unavailable */
uint64_t get_sended_bytes_by_process(uint32_t process_id); /* the value, 0 when unavailable */
uint64_t get_recved_bytes_by_process(uint32_t process_id); /* the value, 0 when unavailable */
int get_all_processes_sending_info(process_traffic_list* list); /* records copied, -1 closed/statistics off */
int get_all_processes_recving_info(process_traffic_list* list); /* records copied, -1 closed/statistics off */
int stop_process_statistic_id(uint32_t statistic_id); /* 1 success, 0 failure */
int set_process_speed(uint32_t kind, uint32_t value_a, uint32_t value_b); /* 0/1; kind above 2 fails */
int set_sending_total_speed(uint32_t value_a, uint32_t value_b);           /* 0/1 */
int set_recving_total_speed(uint32_t value_a, uint32_t value_b);           /* 0/1 */
int set_dropping_recving_packet_probability(uint32_t value);               /* 0/1 */
int start_net_dispatcher(uint32_t enable0, uint32_t flag0, uint32_t value01, uint32_t value02, uint32_t value03,
                         uint32_t enable1, uint32_t flag1, uint32_t value11, uint32_t value12,
                         uint32_t value13); /* 0/1; no group enabled (enable == 1) fails */
int stop_net_dispatcher(void);              /* 0/1 */

int create_net_flow(uint32_t direction, uint32_t second_byte, uint32_t mask_kind, uint32_t fourth_byte,
                    const void* mask_list, uint32_t rate, uint32_t interval,
                    uint32_t third_value); /* flow id, -1 on failure */
int destroy_net_flow(int flow_id);                                                  /* 0/1 */
int set_net_flow_speed(int flow_id, uint32_t rate, uint32_t interval);              /* 0/1 */
int set_net_flow_prior(int flow_id, uint32_t priority);                             /* 0/1 */
int set_net_flow_section_creating_speed(int flow_id, uint32_t protocol, uint32_t count,
                                        uint32_t interval);                         /* 0/1 */
int insert_net_flow_mask_item(int flow_id, uint32_t mask_kind, const void* entry); /* 0/1 */
int remove_net_flow_mask_item(int flow_id, uint32_t mask_kind, const void* entry); /* 0/1 */
uint64_t get_net_flow_handled_bytes(int flow_id);     /* the value, 0 on any failure */
uint32_t get_net_flow_udp_section_count(int flow_id); /* the value, 0 on any failure */

/* ---- Route search: local trace route and reverse trace ---- */

/* 0 started, -1 when a local or reverse trace object exists (stop_trace_route first).
 * reverse 0: local trace; any other value: reverse trace through the reverse-trace server. */
int start_trace_route(int reverse);
/* Stops both traces, marks the search finished and discards pending pairs; returns 0. */
int stop_trace_route(void);
/* 0: the first pending pair (address in network order, hop) was written and removed;
 * 1: nothing pending, search not finished; -1: nothing pending and finished (also for null outputs). */
int query_route_ip(uint32_t* address, uint32_t* hop);

/* ---- Smart limiting: the management thread and its controller ---- */

int set_korvane_listen_port(uint32_t first, uint32_t second, uint32_t third); /* 0; ports are the low 16 bits */
/* 0 started; -1 when the management thread already runs (it is left alone). The flag enables
 * the UDP probe only when it equals 1; a target or TTL of 0 starts a route search first. */
int start_intelligent_spd_limit(uint32_t target, uint32_t ttl, int flag);
int stop_intelligent_spd_limit(void);   /* 0 */
int get_current_ping_status(int* status); /* 0; writes 0..100, 0 without a controller */
int get_current_tcp_status(int* status);  /* 0; writes the machine's TCP connections, 0 without a controller */
int get_current_udp_status(int* status);  /* 0; writes the client's UDP sections, 0 without a controller */
int set_control_ping_deadline(uint32_t milliseconds);     /* 0/-1 (no controller) */
int get_control_ping_deadline(int want_default);          /* want_default != 0: 300; else the value, 0 without a controller */
int set_control_tcp_connections_max_num(uint32_t maximum); /* 0/-1 (no controller) */
int get_control_tcp_connections_max_num(int want_default); /* want_default != 0: -1; else the value, 0 without a controller */
int set_control_udp_sections_max_num(uint32_t maximum);    /* 0/-1 (no controller) */
int get_control_udp_sections_max_num(int want_default);    /* want_default != 0: -1; else the value, 0 without a controller */

#ifdef __cplusplus
}
#endif

#endif
