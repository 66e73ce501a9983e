/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * The records the test adapter module (nvsim.c) and the controller program (controller/main.cpp) pass
 * through /dev/nvsim_bus: the module writes one request per I2C transaction its adapters carry (and one
 * per call's end, for the log), the program answers each with the transaction's outcome. Shared by a
 * kernel module and a user-space program, so only fixed-width types of <linux/types.h>.
 */
#ifndef NVSIM_BUS_H
#define NVSIM_BUS_H

#include <linux/types.h>

/* NVIDIA's I2C control takes messages of at most this many bytes (NV402C_CTRL_I2C_MESSAGE_LENGTH_MAX). */
#define NVSIM_MAX_MESSAGE 4096

enum nvsim_kind {
	NVSIM_WRITE = 1,    /* S addr W data... P */
	NVSIM_READ = 2,     /* S addr R data... P */
	NVSIM_COMBINED = 3, /* S addr W command Sr addr R data... P (the SMBus reads) */
	NVSIM_QUICK = 4,    /* S addr R/W P */
	NVSIM_END = 5,      /* the end of a master_xfer or smbus_xfer call: nothing on the bus */
};

enum nvsim_call {
	NVSIM_CALL_MASTER_XFER = 1,
	NVSIM_CALL_SMBUS_XFER = 2,
};

struct nvsim_request {
	__u32 seq;     /* answered by the same number */
	__u32 call;    /* which adapter call the transaction belongs to, from 1 */
	__u8 gpu;      /* the GPU's index, in PCI order */
	__u8 port;     /* the adapter's port on that GPU */
	__u8 kind;     /* enum nvsim_kind */
	__u8 carried;  /* 0: the driver refused it before the bus: logged, not carried */
	__u16 addr;    /* 7-bit, as the driver masks it */
	__u16 flags;   /* the message's flags as the adapter got them (I2C_M_RD, I2C_M_DMA_SAFE, ...) */
	__u16 len;     /* bytes written, or to be read */
	__u8 command;  /* NVSIM_COMBINED: the register written before the repeated start */
	__u8 call_type;         /* enum nvsim_call */
	__u32 smbus_size;       /* smbus_xfer: I2C_SMBUS_QUICK ... I2C_SMBUS_I2C_BLOCK_DATA */
	__u8 smbus_read_write;  /* smbus_xfer: I2C_SMBUS_READ (1) or I2C_SMBUS_WRITE (0) */
	__u8 smbus_command;     /* smbus_xfer: its command */
	__u8 smbus_count;       /* smbus_xfer: block[0] as handed over, for the block sizes */
	__u8 reserved;
	__s32 result;           /* NVSIM_END: what the call answers (messages carried, 0, or -errno) */
	__u8 data[NVSIM_MAX_MESSAGE];
};

struct nvsim_answer {
	__u32 seq;
	__s32 status;  /* 0: acknowledged and carried; anything else: the transaction failed */
	__u16 len;     /* bytes read */
	__u8 reserved[2];
	__u8 data[NVSIM_MAX_MESSAGE];
};

#endif
