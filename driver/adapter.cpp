// Entry points and Plug and Play life of the driver: the adapter, its cables, the control
// path, and the bus interface and DMA adapter that the WavePci port insists on.
#include "adapter.h"

#include <cstdio>
#include <cstring>

#include "lwcable_registry.h"
#include "miniport_topology.h"
#include "miniport_wave.h"

namespace lwcable {

Adapter* g_Adapter = nullptr;
std::string g_InterfaceLink;
char g_ParametersPath[264] = {};
ULONG g_NumberOfCables = 1;
BOOLEAN g_RestartNeeded = 0;

namespace {

PDRIVER_UNLOAD g_PcUnload = nullptr;
DMA_OPERATIONS g_DmaOperations = {};
constexpr const char* kControlFileName = "\\0d13c528-a6fc-47f1-8fee-c5dd46f1fbb1";

void Complete(IRP* irp, NTSTATUS status, ULONGLONG information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IofCompleteRequest(irp, status == STATUS_CANCELLED ? IO_NO_INCREMENT : IO_SOUND_INCREMENT);
}

void DestroyCable(Cable* cable) {
    if (cable->topology) {
        cable->topology->ClearCable();
        cable->topology->Release();
    }
    if (cable->wave) {
        cable->wave->ClearCable();
        cable->wave->Release();
    }
    if (cable->adapter) cable->adapter->Release();
    delete cable;
}

void DestroyCables(Adapter* adapter) {
    while (ListEntry* e = adapter->cables.PopFirst()) DestroyCable(static_cast<Cable*>(e));
}

NTSTATUS RegisterPort(DEVICE_OBJECT* device, IRP* irp, const GUID& clsid, IUnknown* miniport,
                      const char* name, IPort** port) {
    NTSTATUS s = PcNewPort(port, clsid);
    if (!NT_SUCCESS(s)) return s;
    s = (*port)->Init(device, irp, miniport, g_Adapter, g_Adapter->resources);
    if (NT_SUCCESS(s)) s = PcRegisterSubdevice(device, name, *port);
    return s;
}

NTSTATUS BuildCable(Cable* cable, DEVICE_OBJECT* device, IRP* irp) {
    char sub[16];
    CableSubkey(cable->index, sub);
    ULONG v = 0;
    NTSTATUS s = ReadValue("Maximum instances", sub, &v);
    if (NT_SUCCESS(s) && v >= 1 && v <= 100) {
        cable->max_instances = v;
        WriteValue("Maximum instances", sub, v);
    } else if (!NT_SUCCESS(s) && s != STATUS_OBJECT_NAME_NOT_FOUND) {
        return s;
    }
    ComPtr<IPort> topo_port, wave_port;
    cable->topology = new (NonPagedPool, kPoolTag) MiniportTopology(cable);
    if (!cable->topology) return STATUS_INSUFFICIENT_RESOURCES;
    s = RegisterPort(device, irp, CLSID_PortTopology,
                     static_cast<IMiniportTopology*>(cable->topology), cable->topology->name_,
                     topo_port.out());
    if (!NT_SUCCESS(s)) return s;
    cable->wave = new (NonPagedPool, kPoolTag) MiniportWave(cable);
    if (!cable->wave) return STATUS_INSUFFICIENT_RESOURCES;
    // The port takes its instance limits from the shared pin table when it is initialised.
    SetStreamingPinInstances(cable->max_instances);
    s = RegisterPort(device, irp, CLSID_PortWavePci, static_cast<IMiniportWavePci*>(cable->wave),
                     cable->wave->name_, wave_port.out());
    if (!NT_SUCCESS(s)) return s;
    s = PcRegisterPhysicalConnection(device, topo_port.get(), 0, wave_port.get(), 1);
    if (NT_SUCCESS(s))
        s = PcRegisterPhysicalConnection(device, wave_port.get(), 3, topo_port.get(), 4);
    if (NT_SUCCESS(s))
        s = PcRegisterPhysicalConnection(device, topo_port.get(), 0, topo_port.get(), 4);
    if (!NT_SUCCESS(s)) return s;
    MutexGuard mutex(cable->mutex);
    return LoadCableValues(cable);
}

// ---------------------------------------------------------------- bus interface and DMA
struct BusContext : PoolObject {
    std::atomic<LONG> references;
};

void BusReference(void* context) { ++static_cast<BusContext*>(context)->references; }
void BusDereference(void* context) {
    auto* c = static_cast<BusContext*>(context);
    if (--c->references == 0) delete c;
}
BOOLEAN BusTranslate(void*, ULONGLONG, ULONG, ULONG*, ULONGLONG*) { return FALSE; }
ULONG BusData(void*, ULONG, void*, ULONG, ULONG) { return 0; }

void DmaPut(DMA_ADAPTER* adapter) { ExFreePool(adapter); }
void* DmaAllocateCommon(DMA_ADAPTER*, ULONG, ULONGLONG*, BOOLEAN) { return nullptr; }
void DmaFreeCommon(DMA_ADAPTER*, ULONG, ULONGLONG, void*, BOOLEAN) {}
NTSTATUS DmaAllocateChannel(DMA_ADAPTER*, DEVICE_OBJECT* device, ULONG, PDRIVER_CONTROL execution,
                            void* context) {
    execution(device, device ? device->CurrentIrp : nullptr, reinterpret_cast<void*>(1), context);
    return STATUS_SUCCESS;
}
BOOLEAN DmaFlush(DMA_ADAPTER*, void*, void*, void*, ULONG, BOOLEAN) { return TRUE; }
void DmaFreeChannel(DMA_ADAPTER*) {}
void DmaFreeMapRegisters(DMA_ADAPTER*, void*, ULONG) {}
ULONGLONG DmaMapTransfer(DMA_ADAPTER*, void*, void*, void*, ULONG*, BOOLEAN) { return 1; }
ULONG DmaAlignment(DMA_ADAPTER*) { return 4; }
ULONG DmaCounter(DMA_ADAPTER*) { return 0; }
NTSTATUS DmaGetSgList(DMA_ADAPTER*, DEVICE_OBJECT* device, void*, void*, ULONG,
                      PDRIVER_LIST_CONTROL execution, void* context, BOOLEAN) {
    auto* list = static_cast<SCATTER_GATHER_LIST*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(SCATTER_GATHER_LIST), kPoolTag));
    if (!list) return STATUS_INSUFFICIENT_RESOURCES;
    list->NumberOfElements = 1;
    list->Elements[0].Address = 1;
    list->Elements[0].Length = 1;
    execution(device, device ? device->CurrentIrp : nullptr, list, context);
    return STATUS_SUCCESS;
}
void DmaPutSgList(DMA_ADAPTER*, SCATTER_GATHER_LIST* list, BOOLEAN) { ExFreePool(list); }

DMA_ADAPTER* GetDmaAdapter(void*, DEVICE_DESCRIPTION* d, ULONG* map_registers) {
    if (!d || d->Version > 1 || !d->Master || !d->ScatterGather) return nullptr;
    if (g_DmaOperations.Size == 0) {
        g_DmaOperations = {sizeof(DMA_OPERATIONS),
                           DmaPut,
                           DmaAllocateCommon,
                           DmaFreeCommon,
                           DmaAllocateChannel,
                           DmaFlush,
                           DmaFreeChannel,
                           DmaFreeMapRegisters,
                           DmaMapTransfer,
                           DmaAlignment,
                           DmaCounter,
                           DmaGetSgList,
                           DmaPutSgList};
    }
    auto* a = static_cast<DMA_ADAPTER*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(DMA_ADAPTER), kPoolTag));
    if (!a) return nullptr;
    a->Version = 1;
    a->Size = sizeof(DMA_ADAPTER);
    a->DmaOperations = &g_DmaOperations;
    if (map_registers) *map_registers = 1;
    return a;
}

// ---------------------------------------------------------------- dispatch hooks
NTSTATUS CreateHook(DEVICE_OBJECT* device, IRP* irp) {
    IO_STACK_LOCATION* st = IoGetCurrentIrpStackLocation(irp);
    if (!st->FileObject || st->FileObject->FileName != kControlFileName)
        return PcDispatchIrp(device, irp);
    if (!g_Adapter) {
        Complete(irp, STATUS_DEVICE_NOT_READY);
        return STATUS_DEVICE_NOT_READY;
    }
    auto* client = new (NonPagedPool, kPoolTag) ControlClient;
    if (!client) {
        Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    client->kind = 1;
    client->adapter = g_Adapter;
    client->file = st->FileObject;
    {
        MutexGuard mutex(g_Adapter->mutex);
        g_Adapter->clients.Append(client);
    }
    Complete(irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

NTSTATUS ControlHook(DEVICE_OBJECT* device, IRP* irp) {
    IO_STACK_LOCATION* st = IoGetCurrentIrpStackLocation(irp);
    if (!g_Adapter) return PcDispatchIrp(device, irp);
    ControlClient* client = nullptr;
    {
        MutexGuard mutex(g_Adapter->mutex);
        NestedLockGuard lock(g_Adapter->clients.Lock());
        for (ListEntry* e = g_Adapter->clients.First(); e; e = e->next) {
            if (static_cast<ControlClient*>(e)->file == st->FileObject) {
                client = static_cast<ControlClient*>(e);
                break;
            }
        }
    }
    if (!client) return PcDispatchIrp(device, irp);
    MutexGuard mutex(g_Adapter->mutex);
    switch (st->MajorFunction) {
        case IRP_MJ_CLOSE:
            g_Adapter->clients.Unlink(client);
            delete client;
            Complete(irp, STATUS_SUCCESS);
            return STATUS_SUCCESS;
        case IRP_MJ_CLEANUP:
            Complete(irp, STATUS_SUCCESS);
            return STATUS_SUCCESS;
        default:
            HandleControlRequest(irp);
            return irp->IoStatus.Status;
    }
}

NTSTATUS PnpHook(DEVICE_OBJECT* device, IRP* irp) {
    IO_STACK_LOCATION* st = IoGetCurrentIrpStackLocation(irp);
    if (st->MinorFunction == IRP_MN_QUERY_INTERFACE && st->QueryInterface.InterfaceType &&
        *st->QueryInterface.InterfaceType == GUID_BUS_INTERFACE_STANDARD) {
        NTSTATUS s = PcForwardIrpSynchronous(device, irp);
        if (s == STATUS_NOT_SUPPORTED) {
            auto* bus = reinterpret_cast<BUS_INTERFACE_STANDARD*>(st->QueryInterface.Interface);
            auto* context = new (NonPagedPool, kPoolTag) BusContext;
            if (!context) {
                Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            context->references = 1;
            bus->Size = 72;
            bus->Version = 1;
            bus->Context = context;
            bus->InterfaceReference = BusReference;
            bus->InterfaceDereference = BusDereference;
            bus->TranslateBusAddress = BusTranslate;
            bus->GetDmaAdapter = GetDmaAdapter;
            bus->SetBusData = BusData;
            bus->GetBusData = BusData;
            Complete(irp, STATUS_SUCCESS);
            return STATUS_SUCCESS;
        }
        irp->IoStatus.Status = s;
    }
    return PcDispatchIrp(device, irp);
}

void Unload(DRIVER_OBJECT* driver) {
    if (g_PcUnload) g_PcUnload(driver);
    if (g_Adapter) {
        Adapter* a = g_Adapter;
        g_Adapter = nullptr;
        DestroyCables(a);
        a->Release();
    }
    if (!g_InterfaceLink.empty()) {
        IoSetDeviceInterfaceState(g_InterfaceLink, FALSE);
        g_InterfaceLink.clear();
    }
}

}  // namespace

// ---------------------------------------------------------------- Adapter
Adapter::Adapter() { KeInitializeMutex(&mutex, 0); }

Adapter::~Adapter() {
    while (ListEntry* e = clients.PopFirst()) delete static_cast<ControlClient*>(e);
}

NTSTATUS Adapter::QueryInterface(const GUID& iid, void** out) {
    if (iid == IID_IUnknown || iid == IID_IAdapterPowerManagement) {
        *out = static_cast<IAdapterPowerManagement*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG Adapter::Release() {
    ULONG n = ref_.Drop();
    if (n == 0) delete this;
    return n;
}

void Adapter::PowerChangeState(POWER_STATE state) {
    if (state.Value != power_state && state.Value >= 1 && state.Value <= 4)
        power_state = state.Value;
}

Cable* Adapter::FindCable(ULONG index) {
    NestedLockGuard lock(cables.Lock());
    for (ListEntry* e = cables.First(); e; e = e->next)
        if (static_cast<Cable*>(e)->index == index) return static_cast<Cable*>(e);
    return nullptr;
}

// ---------------------------------------------------------------- entry points
NTSTATUS DriverEntry(DRIVER_OBJECT* driver, const std::string& registry_path) {
    std::snprintf(g_ParametersPath, sizeof g_ParametersPath, "%.*s\\Parameters",
                  static_cast<int>(registry_path.size() > 250 ? 250 : registry_path.size()),
                  registry_path.c_str());
    if (g_Adapter) return STATUS_IMAGE_ALREADY_LOADED;
    // A reload starts from the values of a freshly loaded image.
    g_NumberOfCables = 1;
    g_RestartNeeded = 0;
    g_WaveFilterLevel = 0;
    ULONG n = 0;
    NTSTATUS s = ReadValue("Number of cables", nullptr, &n);
    if (NT_SUCCESS(s)) {
        if (n >= 1 && n <= 256) {
            g_NumberOfCables = n;
            WriteValue("Number of cables", nullptr, n);
        }
    } else if (s != STATUS_OBJECT_NAME_NOT_FOUND) {
        return s;
    }
    s = PcInitializeAdapterDriver(driver, registry_path, AddDevice);
    if (!NT_SUCCESS(s)) return s;
    driver->MajorFunction[IRP_MJ_CREATE] = CreateHook;
    driver->MajorFunction[IRP_MJ_CLOSE] = ControlHook;
    driver->MajorFunction[IRP_MJ_CLEANUP] = ControlHook;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ControlHook;
    driver->MajorFunction[IRP_MJ_PNP] = PnpHook;
    g_PcUnload = driver->DriverUnload;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

NTSTATUS AddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo) {
    NTSTATUS s = IoRegisterDeviceInterface(pdo, GUID_LWCABLE_INTERFACE, nullptr, &g_InterfaceLink);
    if (!NT_SUCCESS(s)) return s;
    return PcAddAdapterDevice(driver, pdo, StartDevice, 2 * g_NumberOfCables, 0);
}

NTSTATUS StartDevice(DEVICE_OBJECT* device, IRP* irp, IResourceList* resources) {
    auto* adapter = new (NonPagedPool, kPoolTag) Adapter;
    if (!adapter) return STATUS_INSUFFICIENT_RESOURCES;
    adapter->device = device;
    adapter->resources = resources;
    adapter->power_state = 1;
    NTSTATUS s =
        PcRegisterAdapterPowerManagement(static_cast<IAdapterPowerManagement*>(adapter), device);
    if (!NT_SUCCESS(s)) {
        adapter->Release();
        return s;
    }
    g_Adapter = adapter;
    s = g_NumberOfCables == 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    for (ULONG i = 0; NT_SUCCESS(s) && i < g_NumberOfCables; ++i) {
        auto* cable = new (NonPagedPool, kPoolTag) Cable;
        if (!cable) {
            s = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        cable->index = i;
        cable->adapter = adapter;
        adapter->AddRef();
        cable->wave = nullptr;
        cable->topology = nullptr;
        cable->max_instances = 20;
        KeInitializeMutex(&cable->mutex, 0);
        adapter->cables.Append(cable);
        s = BuildCable(cable, device, irp);
    }
    if (NT_SUCCESS(s)) s = IoSetDeviceInterfaceState(g_InterfaceLink, TRUE);
    if (!NT_SUCCESS(s)) {
        DestroyCables(adapter);
        g_Adapter = nullptr;
        adapter->Release();
    }
    return s;
}

}  // namespace lwcable
