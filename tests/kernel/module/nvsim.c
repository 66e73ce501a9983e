// SPDX-License-Identifier: GPL-2.0
/*
 * A test module that plays the I2C adapters of NVIDIA's Linux driver, release 595.45.04, for drevik's
 * tests on a real kernel in a virtual machine (tests/kernel/README.md). It is loaded as `nvidia`, so that
 * sysfs shows what a machine with NVIDIA's driver shows (/sys/module/nvidia/version,
 * /sys/bus/pci/drivers/nvidia), binds the virtual machine's display devices as that driver binds GPUs,
 * shows them with NVIDIA's vendor id, and registers four adapters per GPU, each named and parented as
 * nv-i2c.c names and parents them. The adapters behave as that driver's do (tests/fakes/README.md lists
 * the facts and the source lines they come from):
 *   master_xfer  one transaction per message, START to STOP, no repeated start; a flag other than
 *                I2C_M_RD (and I2C_M_DMA_SAFE where the build knows it) ends the call with EINVAL after the
 *                messages before it went out; the address masked to 7 bits; any failure EIO.
 *   smbus_xfer   QUICK, BYTE, BYTE_DATA, WORD_DATA, BLOCK_DATA and (from 525.53) I2C_BLOCK_DATA, each one
 *                transaction, the reads combined (S addr W cmd Sr addr R data P); other sizes EINVAL; any
 *                failure EIO.
 *   functionality  0x0F7F0001; 0x037F0001 before 525.53; 0x1 on a DisplayPort-AUX port or once the GPU is
 *                down.
 * What is on the bus is not here: each transaction is handed to a user-space program through the misc
 * device /dev/nvsim_bus (nvsim_bus.h), which runs the simulated lighting controller and answers it. With
 * no program attached, nothing acknowledges: EIO, as for an empty bus.
 *
 * Modes, per GPU in PCI order (module parameter mode=MODE[+MODE],...):
 *   before-525   a build before 525.53: no I2C-block read, and its bit missing from the functionality
 *   dp-aux       every port is I2C over DisplayPort AUX: functionality 0x1, EIO for SMBus but BYTE
 *   gpu-down     the GPU is not initialised (its adapters stay once made): 0x1, EIO for every transfer
 *   no-dma-safe  a build that does not know I2C_M_DMA_SAFE: i2c-dev adds it to every I2C_RDWR message, so
 *                every I2C_RDWR call answers EINVAL; read() and write() still work
 *
 * Copyright the Drevik authors. Licensed under the GNU General Public License version 2 (LICENSE beside
 * this file), as a module that uses the kernel's GPL-only interfaces must be.
 */
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/i2c.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/pci.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include "nvsim_bus.h"

#define NVSIM_VERSION "595.45.04"
#define NVSIM_MAX_GPUS 8
#define NVSIM_PORTS 4
/* How long a transaction waits for the controller program before it counts as not acknowledged. */
#define NVSIM_ANSWER_TIMEOUT (10 * HZ)

/* The display device QEMU gives the virtual machine (secondary-vga: 1234:1111), bound as NVIDIA's GPU. */
#define NVSIM_QEMU_VENDOR 0x1234
#define NVSIM_QEMU_DEVICE 0x1111
/* What sysfs shows for it once bound: NVIDIA, a GeForce RTX 3070 (GA104), a VGA controller. */
#define NVSIM_NVIDIA_VENDOR 0x10de
#define NVSIM_NVIDIA_DEVICE 0x2484
#define NVSIM_VGA_CLASS 0x030000

enum {
	MODE_BEFORE_525 = 1 << 0,
	MODE_DP_AUX = 1 << 1,
	MODE_GPU_DOWN = 1 << 2,
	MODE_NO_DMA_SAFE = 1 << 3,
};

static char *mode[NVSIM_MAX_GPUS];
static int mode_count;
module_param_array(mode, charp, &mode_count, 0444);
MODULE_PARM_DESC(mode, "per GPU in PCI order: before-525, dp-aux, gpu-down, no-dma-safe, joined with +");

struct nvsim_gpu;

struct nvsim_port {
	struct i2c_adapter adapter;
	struct nvsim_gpu *gpu;
	unsigned int port;
	bool added;
};

struct nvsim_gpu {
	struct pci_dev *pdev;
	unsigned int index;
	unsigned int modes;
	unsigned short vendor, device;
	unsigned int class;
	struct nvsim_port ports[NVSIM_PORTS];
};

static unsigned int gpu_count;

/* The bus to the controller program: one transaction at a time, as the driver's locks are taken around
 * each of its transfers (rm_i2c_transfer), so two callers' messages may interleave between transactions,
 * never inside one. */
static DEFINE_MUTEX(transfer_lock);
static DEFINE_MUTEX(state_lock);
static DECLARE_WAIT_QUEUE_HEAD(request_wait);
static DECLARE_WAIT_QUEUE_HEAD(answer_wait);
static bool controller_open;
static struct nvsim_request *pending;  /* the request the program has yet to read, or is answering */
static bool request_ready;             /* pending not read yet */
static bool answer_ready;
static u32 next_seq;
static atomic_t next_call = ATOMIC_INIT(0);
/* Under transfer_lock. */
static struct nvsim_request request;
static struct nvsim_answer answer;
/* Under state_lock, for write(). */
static struct nvsim_answer incoming;

/* Hands `request` to the program and waits for `answer`; transfer_lock held. 0 or -EIO. */
static int nvsim_exchange(void)
{
	bool answered;

	mutex_lock(&state_lock);
	if (!controller_open) {
		mutex_unlock(&state_lock);
		return -EIO;
	}
	request.seq = ++next_seq;
	pending = &request;
	request_ready = true;
	answer_ready = false;
	mutex_unlock(&state_lock);
	wake_up_interruptible(&request_wait);

	wait_event_timeout(answer_wait, READ_ONCE(answer_ready) || !READ_ONCE(controller_open),
			   NVSIM_ANSWER_TIMEOUT);

	mutex_lock(&state_lock);
	answered = answer_ready;
	pending = NULL;
	request_ready = false;
	answer_ready = false;
	mutex_unlock(&state_lock);
	return answered ? 0 : -EIO;
}

static void nvsim_fill(struct nvsim_port *p, u32 call, u8 call_type, u8 kind, bool carried, u16 addr,
		       u16 flags, u16 len)
{
	memset(&request, 0, offsetof(struct nvsim_request, data));
	request.call = call;
	request.gpu = p->gpu->index;
	request.port = p->port;
	request.kind = kind;
	request.carried = carried;
	request.addr = addr;
	request.flags = flags;
	request.len = len;
	request.call_type = call_type;
}

/*
 * One transaction on the port's bus: a write of `len` bytes of `buf`, a read of `len` bytes into `buf`, a
 * combined read (`command`, a repeated start, `len` bytes into `buf`) or a quick one. `carried` false: the
 * driver refused it before the bus (logged, nothing sent). 0, or -EIO for any failure, as the driver.
 */
static int nvsim_transaction(struct nvsim_port *p, u32 call, u8 call_type, u8 kind, bool carried, u16 addr,
			     u16 flags, u8 command, u8 *buf, u16 len)
{
	u16 logged = min_t(u16, len, NVSIM_MAX_MESSAGE);
	int rc;

	/* rm_i2c_transfer fails without a GPU; a message beyond the I2C control's limit is refused by the
	 * resource manager (where it checks that is not in the open source: an assumption, as in the fakes). */
	if ((p->gpu->modes & MODE_GPU_DOWN) || len > NVSIM_MAX_MESSAGE)
		carried = false;

	mutex_lock(&transfer_lock);
	nvsim_fill(p, call, call_type, kind, carried, addr, flags, len);
	request.command = command;
	if (kind == NVSIM_WRITE && buf)
		memcpy(request.data, buf, logged);
	rc = nvsim_exchange();
	if (rc == 0 && (!carried || answer.status != 0))
		rc = -EIO;
	if (rc == 0 && kind != NVSIM_WRITE && kind != NVSIM_QUICK) {
		if (answer.len != len)
			rc = -EIO;
		else if (buf)
			memcpy(buf, answer.data, len);
	}
	mutex_unlock(&transfer_lock);
	return rc;
}

/* The end of a call and what it answered, for the program's log of what the adapter saw. */
static void nvsim_end(struct nvsim_port *p, u32 call, u8 call_type, int result, u8 read_write, u8 command,
		      u32 size, u8 count)
{
	mutex_lock(&transfer_lock);
	nvsim_fill(p, call, call_type, NVSIM_END, false, 0, 0, 0);
	request.result = result;
	request.smbus_read_write = read_write;
	request.smbus_command = command;
	request.smbus_size = size;
	request.smbus_count = count;
	nvsim_exchange();
	mutex_unlock(&transfer_lock);
}

static int nvsim_master_xfer(struct i2c_adapter *adapter, struct i2c_msg *msgs, int num)
{
	struct nvsim_port *p = i2c_get_adapdata(adapter);
	unsigned int supported = I2C_M_RD | ((p->gpu->modes & MODE_NO_DMA_SAFE) ? 0 : I2C_M_DMA_SAFE);
	u32 call = atomic_inc_return(&next_call);
	int rc = num;
	int i;

	for (i = 0; i < num; i++) {
		struct i2c_msg *m = &msgs[i];
		u8 kind = (m->flags & I2C_M_RD) ? NVSIM_READ : NVSIM_WRITE;

		if (rc != num) {
			/* The loop of the driver ends at the first failure: the rest never goes out. */
			nvsim_transaction(p, call, NVSIM_CALL_MASTER_XFER, kind, false, m->addr & 0x7f, m->flags,
					  0, NULL, m->len);
			continue;
		}
		if (m->flags & ~supported) {
			pr_err("NVRM: Unsupported I2C flags used. (flags:0x%08x)\n", m->flags);
			nvsim_transaction(p, call, NVSIM_CALL_MASTER_XFER, kind, false, m->addr & 0x7f, m->flags,
					  0, NULL, m->len);
			rc = -EINVAL;
			continue;
		}
		if (nvsim_transaction(p, call, NVSIM_CALL_MASTER_XFER, kind, true, m->addr & 0x7f, m->flags, 0,
				      m->buf, m->len))
			rc = -EIO;
	}
	nvsim_end(p, call, NVSIM_CALL_MASTER_XFER, rc, 0, 0, 0, 0);
	return rc;
}

static int nvsim_smbus_xfer(struct i2c_adapter *adapter, u16 addr, unsigned short flags, char read_write,
			    u8 command, int size, union i2c_smbus_data *data)
{
	struct nvsim_port *p = i2c_get_adapdata(adapter);
	unsigned int modes = p->gpu->modes;
	bool rd = read_write == I2C_SMBUS_READ;
	u32 call = atomic_inc_return(&next_call);
	u16 flag = rd ? I2C_M_RD : 0;
	u8 count = (size == I2C_SMBUS_BLOCK_DATA || size == I2C_SMBUS_I2C_BLOCK_DATA) ? data->block[0] : 0;
	u8 bytes[I2C_SMBUS_BLOCK_MAX + 3];
	/* A DisplayPort-AUX port carries plain reads and writes only (rm_i2c_transfer): the rest is EIO. */
	bool carried = !(modes & MODE_DP_AUX) || size == I2C_SMBUS_BYTE;
	u8 c = NVSIM_CALL_SMBUS_XFER;
	int rc;

	addr &= 0x7f;
	switch (size) {
	case I2C_SMBUS_QUICK:
		rc = nvsim_transaction(p, call, c, NVSIM_QUICK, carried, addr, flag, 0, NULL, 0);
		break;
	case I2C_SMBUS_BYTE:
		if (rd) {
			rc = nvsim_transaction(p, call, c, NVSIM_READ, carried, addr, flag, 0, &data->byte, 1);
		} else {
			bytes[0] = command;
			rc = nvsim_transaction(p, call, c, NVSIM_WRITE, carried, addr, flag, 0, bytes, 1);
		}
		break;
	case I2C_SMBUS_BYTE_DATA:
	case I2C_SMBUS_WORD_DATA: {
		u16 len = size == I2C_SMBUS_BYTE_DATA ? 1 : 2;

		if (rd) {
			rc = nvsim_transaction(p, call, c, NVSIM_COMBINED, carried, addr, flag, command, bytes, len);
			if (rc == 0 && len == 1)
				data->byte = bytes[0];
			else if (rc == 0)
				data->word = bytes[0] | (bytes[1] << 8);
		} else {
			bytes[0] = command;
			bytes[1] = len == 1 ? data->byte : data->word & 0xff;
			bytes[2] = data->word >> 8;
			rc = nvsim_transaction(p, call, c, NVSIM_WRITE, carried, addr, flag, 0, bytes, len + 1);
		}
		break;
	}
	case I2C_SMBUS_BLOCK_DATA:
		/* NV_I2C_CMD_SMBUS_BLOCK_*: the union's whole block, its first byte the count. */
		if (rd) {
			rc = nvsim_transaction(p, call, c, NVSIM_COMBINED, carried, addr, flag, command, data->block,
					       sizeof(data->block));
		} else if (data->block[0] >= sizeof(data->block)) {
			rc = nvsim_transaction(p, call, c, NVSIM_WRITE, false, addr, flag, 0, NULL, 0);
		} else {
			bytes[0] = command;
			memcpy(bytes + 1, data->block, data->block[0] + 1);
			rc = nvsim_transaction(p, call, c, NVSIM_WRITE, carried, addr, flag, 0, bytes,
					       data->block[0] + 2);
		}
		break;
	case I2C_SMBUS_I2C_BLOCK_DATA:
		if (modes & MODE_BEFORE_525) {
			rc = -EINVAL;
			break;
		}
		/* The driver passes block[0] on as the length, unchecked, into i2c-dev's 34-byte union on the
		 * kernel's stack: outside 1 to 32 it would read nothing or write past it. Refused here instead,
		 * and said so, so that a test sees a caller that would have harmed the real kernel. */
		if (count < 1 || count > I2C_SMBUS_BLOCK_MAX) {
			pr_err("nvsim: I2C_SMBUS_I2C_BLOCK_DATA with block[0] = %u: NVIDIA's driver passes it on unchecked\n",
			       count);
			rc = nvsim_transaction(p, call, c, rd ? NVSIM_COMBINED : NVSIM_WRITE, false, addr, flag, command,
					       NULL, count);
			break;
		}
		if (rd) {
			rc = nvsim_transaction(p, call, c, NVSIM_COMBINED, carried, addr, flag, command,
					       &data->block[1], count);
		} else {
			bytes[0] = command;
			memcpy(bytes + 1, &data->block[1], count);
			rc = nvsim_transaction(p, call, c, NVSIM_WRITE, carried, addr, flag, 0, bytes, count + 1);
		}
		break;
	default:
		rc = -EINVAL;
	}
	nvsim_end(p, call, NVSIM_CALL_SMBUS_XFER, rc, read_write, command, size, count);
	return rc;
}

static u32 nvsim_functionality(struct i2c_adapter *adapter)
{
	struct nvsim_port *p = i2c_get_adapdata(adapter);
	u32 ret = I2C_FUNC_I2C;

	/* rm_i2c_is_smbus_capable: not without a GPU, not on I2C over DisplayPort AUX. */
	if (p->gpu->modes & (MODE_GPU_DOWN | MODE_DP_AUX))
		return ret;
	ret |= I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE | I2C_FUNC_SMBUS_BYTE_DATA | I2C_FUNC_SMBUS_WORD_DATA |
	       I2C_FUNC_SMBUS_BLOCK_DATA;
	if (!(p->gpu->modes & MODE_BEFORE_525))
		ret |= I2C_FUNC_SMBUS_I2C_BLOCK;
	return ret;
}

static const struct i2c_algorithm nvsim_algo = {
	.master_xfer = nvsim_master_xfer,
	.smbus_xfer = nvsim_smbus_xfer,
	.functionality = nvsim_functionality,
};

static unsigned int nvsim_parse_modes(const char *text)
{
	static const struct {
		const char *name;
		unsigned int bit;
	} names[] = {
		{ "before-525", MODE_BEFORE_525 },
		{ "dp-aux", MODE_DP_AUX },
		{ "gpu-down", MODE_GPU_DOWN },
		{ "no-dma-safe", MODE_NO_DMA_SAFE },
	};
	unsigned int modes = 0;
	size_t i;

	while (text && *text) {
		size_t len = strcspn(text, "+");
		bool known = len == 0 || (len == 7 && !strncmp(text, "default", 7));

		for (i = 0; i < ARRAY_SIZE(names); i++) {
			if (strlen(names[i].name) == len && !strncmp(text, names[i].name, len)) {
				modes |= names[i].bit;
				known = true;
			}
		}
		if (!known)
			pr_warn("nvsim: unknown mode \"%.*s\" ignored\n", (int)len, text);
		text += len;
		if (*text == '+')
			text++;
	}
	return modes;
}

static int nvsim_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	struct nvsim_gpu *gpu;
	unsigned int port;
	int rc;

	if (gpu_count >= NVSIM_MAX_GPUS)
		return -ENODEV;
	gpu = kzalloc(sizeof(*gpu), GFP_KERNEL);
	if (!gpu)
		return -ENOMEM;
	gpu->pdev = pdev;
	gpu->index = gpu_count++;
	gpu->modes = gpu->index < mode_count ? nvsim_parse_modes(mode[gpu->index]) : 0;
	gpu->vendor = pdev->vendor;
	gpu->device = pdev->device;
	gpu->class = pdev->class;
	/* QEMU cannot give a device NVIDIA's ids: shown as a GPU of NVIDIA's, which is what udev's rule and
	 * drevik's discovery read in sysfs. */
	pdev->vendor = NVSIM_NVIDIA_VENDOR;
	pdev->device = NVSIM_NVIDIA_DEVICE;
	pdev->class = NVSIM_VGA_CLASS;
	pci_set_drvdata(pdev, gpu);

	for (port = 0; port < NVSIM_PORTS; port++) {
		struct nvsim_port *p = &gpu->ports[port];

		p->gpu = gpu;
		p->port = port;
		p->adapter.owner = THIS_MODULE;
		p->adapter.algo = &nvsim_algo;
		p->adapter.dev.parent = &pdev->dev;
		/* nv_i2c_add_adapter's name; since 580.65.06 it ends in a newline of the driver's own. */
		snprintf(p->adapter.name, sizeof(p->adapter.name), "NVIDIA i2c adapter %u at %x:%02x.%u\n", port,
			 pdev->bus->number, PCI_SLOT(pdev->devfn), PCI_FUNC(pdev->devfn));
		i2c_set_adapdata(&p->adapter, p);
		rc = i2c_add_adapter(&p->adapter);
		if (rc) {
			dev_err(&pdev->dev, "nvsim: adapter of port %u not added: %d\n", port, rc);
			continue;
		}
		p->added = true;
	}
	return 0;
}

static void nvsim_remove(struct pci_dev *pdev)
{
	struct nvsim_gpu *gpu = pci_get_drvdata(pdev);
	unsigned int port;

	for (port = 0; port < NVSIM_PORTS; port++)
		if (gpu->ports[port].added)
			i2c_del_adapter(&gpu->ports[port].adapter);
	pdev->vendor = gpu->vendor;
	pdev->device = gpu->device;
	pdev->class = gpu->class;
	kfree(gpu);
}

static const struct pci_device_id nvsim_ids[] = {
	{ PCI_DEVICE(NVSIM_QEMU_VENDOR, NVSIM_QEMU_DEVICE) },
	{}
};

static struct pci_driver nvsim_driver = {
	.name = "nvidia",
	.id_table = nvsim_ids,
	.probe = nvsim_probe,
	.remove = nvsim_remove,
};

static int nvsim_open(struct inode *inode, struct file *file)
{
	int rc = 0;

	mutex_lock(&state_lock);
	if (controller_open)
		rc = -EBUSY;
	else
		controller_open = true;
	mutex_unlock(&state_lock);
	return rc;
}

static int nvsim_release(struct inode *inode, struct file *file)
{
	mutex_lock(&state_lock);
	controller_open = false;
	mutex_unlock(&state_lock);
	wake_up(&answer_wait);
	return 0;
}

static ssize_t nvsim_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	int rc;

	if (count < sizeof(struct nvsim_request))
		return -EINVAL;
	for (;;) {
		rc = wait_event_interruptible(request_wait, READ_ONCE(request_ready));
		if (rc)
			return rc;
		mutex_lock(&state_lock);
		if (request_ready && pending)
			break;
		mutex_unlock(&state_lock);
	}
	rc = copy_to_user(buf, pending, sizeof(struct nvsim_request)) ? -EFAULT : 0;
	if (rc == 0)
		request_ready = false;
	mutex_unlock(&state_lock);
	return rc ? rc : sizeof(struct nvsim_request);
}

static ssize_t nvsim_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	ssize_t rc = count;

	if (count != sizeof(struct nvsim_answer))
		return -EINVAL;
	mutex_lock(&state_lock);
	if (copy_from_user(&incoming, buf, sizeof(incoming))) {
		rc = -EFAULT;
	} else if (!pending || request_ready || incoming.seq != pending->seq || incoming.len > NVSIM_MAX_MESSAGE) {
		/* Too late (the transaction timed out) or no request read: nobody waits for it. */
		rc = -ESTALE;
	} else {
		answer = incoming;
		answer_ready = true;
	}
	mutex_unlock(&state_lock);
	wake_up(&answer_wait);
	return rc;
}

static const struct file_operations nvsim_fops = {
	.owner = THIS_MODULE,
	.open = nvsim_open,
	.release = nvsim_release,
	.read = nvsim_read,
	.write = nvsim_write,
	.llseek = noop_llseek,
};

static struct miscdevice nvsim_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "nvsim_bus",
	.fops = &nvsim_fops,
	.mode = 0600,
};

static int __init nvsim_init(void)
{
	int rc = misc_register(&nvsim_misc);

	if (rc)
		return rc;
	rc = pci_register_driver(&nvsim_driver);
	if (rc)
		misc_deregister(&nvsim_misc);
	return rc;
}

static void __exit nvsim_exit(void)
{
	pci_unregister_driver(&nvsim_driver);
	misc_deregister(&nvsim_misc);
}

module_init(nvsim_init);
module_exit(nvsim_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test adapters playing NVIDIA's I2C adapters, for drevik's tests in a virtual machine");
MODULE_VERSION(NVSIM_VERSION);
